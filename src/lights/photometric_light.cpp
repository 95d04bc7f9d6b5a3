// photometric_light: a point light without size whose intensity follows a measured profile
// read from an IES file. Only "matrix" places it: the profile's nadir points along local -Y and
// its horizontal angle 0 along local +X (90 along -Z, 180 along -X, 270 along +Z). It always
// falls off with the square of the distance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "core/paths.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "lights/ies_reader.h"
#include "lights/light_common.h"
#include "lights/photometry.h"
#include "math/bbox.h"
#include "math/vector.h"
#include "scene/options.h"

namespace kivrel {
namespace {

struct PhotometricValues {
  LightData head;
  KtString filename;
  const Photometry* photometry;    // borrowed from the local data; never null after an update
  uint8_t key_count;               // of "matrix" at the last update
  const KtArray* world_positions;  // POINT: the light's origin per matrix key
  const KtArray* world_nadirs;     // VECTOR: local -Y per key, not normalised
  const KtArray* world_x_axes;     // VECTOR: local +X per key, not normalised
};
static_assert(sizeof(PhotometricValues) == 216);

// What the light owns; the value block borrows it.
struct PhotometricLocal {
  LightLocal light;
  Photometry* photometry;
  KtArray* world_positions;
  KtArray* world_nadirs;
  KtArray* world_x_axes;
};
static_assert(offsetof(PhotometricLocal, light) == 0);

// What every sample of one shading point shares.
struct PhotometricPoint {
  KtVector x_axis, nadir, side;  // the light's unit frame at the shading time; side = nadir x x_axis
  KtVector to_light;             // unit, from the shading point
  float distance;
  float scale;  // scaled_intensity / distance²
};

const PhotometricValues* ValuesOf(const KtNode* light) { return LightValues<const PhotometricValues>(light); }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamStr(params, offsetof(PhotometricValues, filename), "filename", "");
  DeclareLightTypeMetadata(mds, int(sizeof(PhotometricValues)));
}

// A copied node arrives with the original's borrowed pointers: they are cleared before anything
// reads them.
void ForgetBorrowed(PhotometricValues* v) {
  v->photometry = nullptr;
  v->world_positions = v->world_nadirs = v->world_x_axes = nullptr;
  v->key_count = 0;
}

void Initialize(KtNode* node, void* values) {
  auto* v = static_cast<PhotometricValues*>(values);
  ResetLightHead(&v->head, kLightPhotometric);
  ForgetBorrowed(v);
  LightLocalCreate(node, sizeof(PhotometricLocal));
}

void ReleaseWorldKeys(PhotometricLocal* local) {
  KiArrayDestroy(local->world_positions);
  KiArrayDestroy(local->world_nadirs);
  KiArrayDestroy(local->world_x_axes);
  local->world_positions = local->world_nadirs = local->world_x_axes = nullptr;
}

void Finish(KtNode* node) {
  PhotometricLocal* local = LightLocalOf<PhotometricLocal>(node);
  if (!local) return;
  delete local->photometry;
  ReleaseWorldKeys(local);
  LightLocalDestroy(node);
  ForgetBorrowed(LightValues<PhotometricValues>(node));
}

std::unique_ptr<Photometry> NoLight() { return std::make_unique<PhotometryNULL>(); }

// The profile of the named file, found as given or along the options' texture search path;
// a null profile, after the reason, when there is none to be had.
std::unique_ptr<Photometry> LoadProfile(const char* name) {
  if (!name || !*name) {
    KiMsgWarning("[photometric] can't open photometric file, no filename supplied");
    return NoLight();
  }
  std::string found;
  std::FILE* file = OpenPhotometricFile(name, g_options ? g_options->texture_searchpath.c_str() : "", &found);
  if (!file) {
    KiMsgError("[photometric] can't open %s", name);
    return NoLight();
  }
  std::unique_ptr<Photometry> profile;
  if (CheckFileExtension(name, "ies", false)) {
    profile = ReadPhotometry(file, name);
  } else {
    KiMsgError("[photometric] file format not supported in %s", name);
    profile = NoLight();
  }
  std::fclose(file);
  return profile;
}

// A one-key array of one element over a constant, for carrying it through the matrix keys.
KtArray ConstantArray(const KtVector* value, uint8_t type) {
  return KtArray{const_cast<KtVector*>(value), 1, 1, type, 0};
}

void BuildWorldKeys(const KtNode* node, PhotometricValues* v, PhotometricLocal* local) {
  static constexpr KtPoint kOrigin = {0, 0, 0};
  static constexpr KtVector kNadir = {0, -1, 0}, kXAxis = {1, 0, 0};
  ReleaseWorldKeys(local);
  const KtArray* matrix = v->head.params.matrix;
  const KtArray origin = ConstantArray(&kOrigin, KI_TYPE_POINT);
  const KtArray nadir = ConstantArray(&kNadir, KI_TYPE_VECTOR),
                x_axis = ConstantArray(&kXAxis, KI_TYPE_VECTOR);
  local->world_positions =
      TransformLightArray(node, "matrix", &origin, matrix, LightArrayKind::kPoints, false);
  local->world_nadirs = TransformLightArray(node, "matrix", &nadir, matrix, LightArrayKind::kVectors, false);
  local->world_x_axes = TransformLightArray(node, "matrix", &x_axis, matrix, LightArrayKind::kVectors, false);
  v->key_count = uint8_t(LightKeyCount(matrix));
  v->world_positions = local->world_positions;
  v->world_nadirs = local->world_nadirs;
  v->world_x_axes = local->world_x_axes;
}

float LargestMagnitude(const KtRGB& c) { return std::max({std::fabs(c.r), std::fabs(c.g), std::fabs(c.b)}); }

// The light reaches as far as its peak stays above the low-light threshold. A negative
// intensity or profile reaches as far as its magnitude would.
void SetReach(PhotometricValues* v) {
  const float threshold = g_options ? g_options->low_light_threshold : 0.0f;
  if (threshold == 0) {
    v->head.reach_squared = 1e30f;
  } else {
    const float peak = LargestMagnitude(v->head.linear_color) * std::fabs(v->head.scaled_intensity) *
                       std::fabs(v->photometry->scale());
    v->head.reach_squared = peak / threshold;
  }
  const float reach = std::sqrt(v->head.reach_squared);
  KtBBox box = kEmptyBBox;
  const KtArray* keys = v->world_positions;
  for (uint32_t k = 0; keys && k < keys->nkeys; ++k) {
    const KtPoint p = static_cast<const KtPoint*>(keys->data)[k * keys->nelements];
    box = KiBBoxUnion(box, KtBBox{p, p});
  }
  const KtVector grow = {reach, reach, reach};
  v->head.influence_box = {box.min - grow, box.max + grow};
}

void Update(KtNode* node, void* values) {
  auto* v = static_cast<PhotometricValues*>(values);
  PhotometricLocal* local = LightLocalOf<PhotometricLocal>(node);
  if (!local) return;
  UpdateLightCommon(node, false, false, &local->light);
  delete local->photometry;
  local->photometry = LoadProfile(v->filename.c_str()).release();
  v->photometry = local->photometry;
  BuildWorldKeys(node, v, local);
  v->head.light_flags &= uint8_t(~LIGHT_NO_DECAY);
  SetReach(v);
}

KtPoint PositionAt(const PhotometricValues* v, float f) {
  return KiArrayInterpolatePnt(v->world_positions, f, 0);
}

float KeyFractionAt(const PhotometricValues* v, float time) {
  return v->key_count > 1 ? LightKeyFraction(&v->head, time) : 0.0f;
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const PhotometricValues* v = ValuesOf(light);
  if (!v->world_positions || !v->world_nadirs || !v->world_x_axes || !v->photometry) return false;
  const float f = KeyFractionAt(v, sg->time);
  const KtVector to_light = PositionAt(v, f) - sg->point;
  const float d2 = Dot(to_light, to_light);
  // A point on the light itself has no direction to it.
  if (!(d2 > 0)) return false;
  auto* rec = static_cast<PhotometricPoint*>(LightPointRecord(sg, sizeof(PhotometricPoint)));
  if (!rec) return false;
  rec->nadir = Normalize(KiArrayInterpolateVec(v->world_nadirs, f, 0));
  rec->x_axis = Normalize(KiArrayInterpolateVec(v->world_x_axes, f, 0));
  rec->side = Normalize(Cross(rec->nadir, rec->x_axis));
  rec->distance = std::sqrt(d2);
  rec->to_light = to_light / rec->distance;
  rec->scale = v->head.scaled_intensity / d2;
  *data = rec;
  return true;
}

bool Sample(const KtNode* light, const KtShaderGlobals*, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float*, KtPoint2) {
  const PhotometricValues* v = ValuesOf(light);
  const auto* rec = static_cast<const PhotometricPoint*>(data);
  *distance = rec->distance;
  *dir = rec->to_light;
  // The direction from the light to the point, in the light's frame (y up, away from the nadir).
  const KtVector w = -rec->to_light;
  const KtVector local = {Dot(w, rec->x_axis), -Dot(w, rec->nadir), Dot(w, rec->side)};
  *radiance = v->head.linear_color * rec->scale * v->photometry->evaluate(local);
  return true;
}

bool EvalRay(const KtNode*, uint8_t, void*, const KtRay*, KtRGB*, float*, float*) { return false; }

// The span of the ray inside the sphere the light reaches, around its position at the time.
bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const PhotometricValues* v = ValuesOf(light);
  if (!v->world_positions) return false;
  const KtPoint p = PositionAt(v, KeyFractionAt(v, time));
  float near, far;
  if (!LightReachSphere(*origin, *dir, p, v->head.reach_squared, length, &near, &far)) return false;
  *t0 = std::max(0.0f, near);
  *t1 = std::min(far, length);
  *position = p;
  return *t0 < *t1;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kPhotometricLightMethods;
const KtNodeMethods kPhotometricLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
