// ortho_camera: parallel rays down -z from the screen window itself, so one screen unit is
// one unit of camera space; its clip distances run along the view axis.
#include "cameras/camera_type.h"

namespace kivrel {
namespace {

void Parameters(KtList*, KtMetaDataStore*) {}

void CreateRay(const KtNode*, const KtCameraInput* in, KtCameraOutput* out, uint32_t) {
  out->origin = {in->sx, in->sy, 0};
  out->dOdx = {in->dsx, 0, 0};
  out->dOdy = {0, in->dsy, 0};
}

bool ProjectPoint(const KtNode*, const KtShaderGlobals*, const KtPoint* p, KtPoint2* screen, float) {
  *screen = {p->x, p->y};
  return true;
}

using Plain = PlainCamera<CameraKind::kOrthographic, true>;
const KtCommonMethods kCommon = {Parameters, Plain::Initialize, Plain::Update, Plain::Finish};
const KtCameraMethods kCamera = {nullptr, CreateRay, ProjectPoint};

}  // namespace

extern const KtNodeMethods kOrthoCameraMethods;
const KtNodeMethods kOrthoCameraMethods = {&kCommon, &kCamera};

}  // namespace kivrel
