// skydome_light: light from every direction at infinite distance. A textured colour is read
// through the direction-to-texture mapping of "format" and sampled through an importance map
// of its own over the equal-area square of the sphere, built by the first shading points that
// need it; the matrix keys turn the sky.
#include "lights/skydome_light.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "ki/metadata.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/ray.h"
#include "ki/shading.h"
#include "lights/light_color.h"
#include "lights/sphere_square.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "scene/link.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

enum SkydomeFormat : uint8_t { kMirroredBall, kAngular, kLatLong };
const char* kFormats[] = {"mirrored_ball", "angular", "latlong", nullptr};

constexpr float kFourPi = 12.566371f;
constexpr float kUniformPdf = 0.07957747f;  // 1 / (4 pi)
constexpr float kSkyDistance = 1e12f;

struct SkydomeValues {
  LightData head;
  int32_t resolution;
  uint8_t format;
};
// The declared block leaves room; the map and the inverse matrices live with what the light owns.
constexpr int kSkydomeLightStructSize = 376;
static_assert(sizeof(SkydomeValues) <= kSkydomeLightStructSize);

const SkydomeValues* Values(const KtNode* node) { return static_cast<const SkydomeValues*>(node->values); }
SkydomeLocal* Local(const KtNode* node) { return static_cast<SkydomeLocal*>(node->getLocalData()); }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  DeclareLightTypeMetadata(mds, kSkydomeLightStructSize);
  KiNodeParamInt(params, offsetof(SkydomeValues, resolution), "resolution", 1000);
  KiNodeParamEnum(params, offsetof(SkydomeValues, format), "format", kAngular, kFormats);
}

// The nodes that feed "color": the whole link for all three channels, or each channel's.
void ColorLinks(const KtNode* node, const KtNode* links[3]) {
  if (const KtNode* whole = FindNodeLink(node, "color", nullptr)) {
    links[0] = links[1] = links[2] = whole;
    return;
  }
  links[0] = FindNodeLink(node, "color.r", nullptr);
  links[1] = FindNodeLink(node, "color.g", nullptr);
  links[2] = FindNodeLink(node, "color.b", nullptr);
}

void Initialize(KtNode* node, void*) {
  ResetLightHead(MutableLightDataOf(node), kLightSkydome);
  void* block = LightLocalCreate(node, sizeof(SkydomeLocal));
  if (!block) return;
  auto* local = new (block) SkydomeLocal;
  const KtParamEntry* color = NodeEntryFindParam(node->getNodeEntry(), KtString("color"));
  local->color_index = color ? color->index : 0;
  local->format_in_use = Values(node)->format;
  local->disabled.store(Values(node)->resolution <= 0, std::memory_order_relaxed);
  ColorLinks(node, local->links);
}

void Finish(KtNode* node) {
  SkydomeLocal* local = Local(node);
  if (!local) return;
  KiArrayDestroy(local->inverse);
  ImportanceMapFreeArrays(&local->map);
  local->~SkydomeLocal();
  LightLocalDestroy(node);
}

// A map that was checked stays while its resolution, format and links stay; one that was
// built but not checked was flushed and is built again.
void CheckMap(const KtNode* node, SkydomeLocal* local, bool links_changed) {
  const SkydomeValues* v = Values(node);
  ImportanceMap& map = local->map;
  if (local->energy_checked.load(std::memory_order_acquire)) {
    if (v->resolution == map.resolution && !links_changed && v->format == local->format_in_use) return;
    local->null_energy.store(false, std::memory_order_relaxed);
    local->energy_checked.store(false, std::memory_order_relaxed);
    ImportanceMapFreeArrays(&map);
  } else if (map.allocated.load(std::memory_order_acquire) && ImportanceMapReady(&map)) {
    ImportanceMapFreeArrays(&map);
  }
}

bool IsIdentity(const KtMatrix m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (m[i][j] != (i == j ? 1.0f : 0.0f)) return false;
  return true;
}

void SetIdentity(KtMatrix m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = i == j ? 1.0f : 0.0f;
}

// The world-to-light matrix of every key; a key that cannot be read (reported) or inverted
// stays the identity.
void UpdateInverses(const KtNode* node, SkydomeLocal* local) {
  const KtArray* matrix = Values(node)->head.params.matrix;
  const uint32_t keys = LightKeyCount(matrix);
  KiArrayDestroy(local->inverse);
  local->inverse = KiArrayAllocate(1, uint8_t(keys), KI_TYPE_MATRIX);
  local->identity = true;
  auto* out = local->inverse ? static_cast<KtMatrix*>(local->inverse->data) : nullptr;
  for (uint32_t k = 0; k < keys && out; ++k) {
    SetIdentity(out[k]);
    KtMatrix m;
    if (!LightArrayMatrix(node, "matrix", matrix, k, &m) || IsIdentity(m)) continue;
    local->identity = false;
    if (!M4Invert(m, out[k])) SetIdentity(out[k]);
  }
}

void Update(KtNode* node, void*) {
  SkydomeLocal* local = Local(node);
  if (!local) return;
  UpdateLightCommon(node, true, false, &local->common);
  LightData* head = MutableLightDataOf(node);
  // The sky has no distance: its radiance is never scaled by the squared distance.
  head->light_flags &= uint8_t(~LIGHT_NO_DECAY);
  const KtNode* links[3];
  ColorLinks(node, links);
  const bool changed =
      links[0] != local->links[0] || links[1] != local->links[1] || links[2] != local->links[2];
  CheckMap(node, local, changed);
  const SkydomeValues* v = Values(node);
  UpdateInverses(node, local);
  local->format_in_use = v->format;
  for (int i = 0; i < 3; ++i) local->links[i] = links[i];
  local->importance = links[0] || links[1] || links[2];
  const bool disabled = v->resolution <= 0 || local->null_energy.load(std::memory_order_relaxed) ||
                        !(head->light_flags & LIGHT_ENABLED) || !local->inverse;
  local->disabled.store(disabled, std::memory_order_release);
}

// The measure of every cell of the equal-area square: 4 pi steradians per unit of area.
float UniformWeight(void*, float, float) { return kFourPi; }

// The axis of least magnitude of d replaced by 1, crossed with d: a tangent that never
// vanishes.
KtVector Tangent(const KtVector& d) {
  const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
  KtVector a = d;
  if (az <= ax && az <= ay)
    a.z = 1;
  else if (ay <= az && ay <= ax)
    a.y = 1;
  else
    a.x = 1;
  return Normalize(Cross(a, d));
}

void TextureCoordinates(uint8_t format, const KtVector& d, float* tu, float* tv) {
  switch (format) {
    case kMirroredBall:
      KiMappingMirroredBall(&d, tu, tv);
      return;
    case kAngular:
      KiMappingAngularMap(&d, tu, tv);
      return;
    case kLatLong:
      KiMappingLatLongDerivs(&d, nullptr, nullptr, tu, tv, nullptr, nullptr, nullptr, nullptr);
      return;
    default:
      *tu = *tv = 0;
  }
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void**) {
  SkydomeLocal* local = Local(light);
  if (!local || local->disabled.load(std::memory_order_acquire)) return false;
  if (local->importance && !local->energy_checked.load(std::memory_order_acquire) &&
      !SkydomeEnsureMap(light, sg->tid))
    return false;
  return !local->disabled.load(std::memory_order_acquire);
}

// The direction of light space turned into world space at the time.
KtVector ToWorld(const KtNode* light, const KtShaderGlobals* sg, const KtVector& d) {
  const KtArray* matrix = Values(light)->head.params.matrix;
  KtMatrix m;
  if (matrix->nkeys <= 1)
    KiArrayGetMtxFunc(matrix, 0, m, __FILE__, __LINE__);
  else
    KiArrayInterpolateMtx(matrix, LightKeyFraction(LightDataOf(light), sg->time), 0, m);
  return Normalize(TransformVector(m, d));
}

bool Sample(const KtNode* light, const KtShaderGlobals* sg, void*, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const SkydomeLocal* local = Local(light);
  const LightData* head = LightDataOf(light);
  float u = pair.x, v = pair.y;
  KtRGB le = head->linear_color;
  float pdf = kUniformPdf;
  if (local->importance) pdf = ImportanceMapSample(&local->map, pair.x, pair.y, &u, &v, &le);
  KtVector d = SquareToSphere(u, v);
  if (!local->identity) d = ToWorld(light, sg, d);
  if (sg->hemisphere_lighting && sg->context_kind == KI_CTX_SURFACE && !(Dot(sg->normal_facing, d) > 0))
    return false;
  *dir = d;
  *distance = kSkyDistance;
  *density = pdf;
  *radiance = le * head->scaled_intensity;
  return true;
}

bool EvalRay(const KtNode* light, uint8_t, void*, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const SkydomeLocal* local = Local(light);
  const LightData* head = LightDataOf(light);
  KtVector d = ray->dir;
  if (!local->identity) {
    KtMatrix inv;
    if (local->inverse->nkeys <= 1)
      KiArrayGetMtxFunc(local->inverse, 0, inv, __FILE__, __LINE__);
    else
      KiArrayInterpolateMtx(local->inverse, LightKeyFraction(head, ray->time), 0, inv);
    d = Normalize(TransformVector(inv, d));
  }
  float u, v;
  SphereToSquare(d, &u, &v);
  KtRGB le = head->linear_color;
  float pdf = kUniformPdf;
  if (local->importance) pdf = ImportanceMapPdf(&local->map, u, v, &le);
  *distance = kSkyDistance;
  *density = pdf;
  *radiance = le * head->scaled_intensity;
  return true;
}

// Volumes are lit by the sky as well; there is no point of it to sample toward.
bool VolumeSegment(const KtNode*, uint8_t, const KtPoint* origin, const KtVector*, float* t0, float* t1,
                   KtPoint* position, float, float) {
  *t0 = *t1 = 0;
  *position = *origin;
  return true;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

KtRGB SkydomeTexel(void* user_data, uint8_t tid, float u, float v, float du, float dv) {
  const auto* light = static_cast<const KtNode*>(user_data);
  const SkydomeLocal* local = Local(light);
  const KtVector d = SquareToSphere(u, v);
  KtShaderGlobals sg;
  LightTexelContext(&sg, tid, KI_CTX_RAY);
  sg.ray_length = double(kSkyDistance);
  // A texel is the sky as a camera sees it: on a shadow ray the surface shaders that may give
  // the sky its colour stop before they write one.
  sg.ray_type = KI_RAY_CAMERA;
  sg.ray_dir = d;
  const KtVector t1 = Tangent(d), t2 = Cross(d, t1);
  sg.ddir_dx = t1 * (3.14159265f * du);
  sg.ddir_dy = t2 * (3.14159265f * dv);
  TextureCoordinates(local->format_in_use, d, &sg.u, &sg.v);
  sg.object_point = {sg.u, sg.v, 0};
  return EvalLightColor(light, local->color_index, &sg, LightDataOf(light)->linear_color);
}

bool SkydomeEnsureMap(const KtNode* light, uint8_t tid) {
  SkydomeLocal* local = Local(light);
  if (!ImportanceMapBuild(&local->map, Values(light)->resolution, UniformWeight, SkydomeTexel, light,
                          const_cast<KtNode*>(light), tid)) {
    if (local->map.failed.load(std::memory_order_acquire))
      local->disabled.store(true, std::memory_order_release);
    return false;
  }
  if (local->energy_checked.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(local->lock);
  if (local->energy_checked.load(std::memory_order_relaxed)) return true;
  if (!(local->map.average_energy > 0)) {
    KiMsgWarning("[%s] disabling light due to null energy", light->getNodeEntry()->name.c_str());
    local->null_energy.store(true, std::memory_order_relaxed);
    local->disabled.store(true, std::memory_order_release);
  }
  local->energy_checked.store(true, std::memory_order_release);
  return true;
}

void SkydomeForgetEnergyCheck(KtNode* light) {
  if (SkydomeLocal* local = Local(light)) local->energy_checked.store(false, std::memory_order_release);
}

extern const KtNodeMethods kSkydomeLightMethods;
const KtNodeMethods kSkydomeLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
