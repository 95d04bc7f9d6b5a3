// The camera-to-world matrices of a camera's motion keys, built from its parameters and
// repaired into rigid frames: every camera-space computation assumes orthonormal rows and no
// projective column.
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/strings.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/time_samples.h"
#include "math/vector.h"
#include "scene/metadata_store.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "trace/camera/camera_build.h"
#include "trace/camera/camera_values.h"

namespace kivrel {
namespace {

// Fills a camera record with one matrix per motion key, then edits those matrices in place until
// they are rigid. KiCameraUpdate sets the order: time samples are checked, old matrices freed, new
// ones built and repaired, and only then are equal keys collapsed. The three flags are shared by
// the whole process, so each kind of trouble is reported once, while the repair itself runs on
// each matrix that needs it.
std::atomic<bool> g_reported_singular{false};
std::atomic<bool> g_reported_projective{false};
std::atomic<bool> g_reported_scaling{false};

// True the first time in the process for this flag.
bool FirstTime(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

const char* Name(const KtNode* node) { return NodeName(node); }

uint32_t KeysOf(const KtArray* a, uint8_t type) { return ArrayHolds(a, type) ? a->nkeys : 0; }

// Element 0 of key k, or the fallback when the array has no such key.
template <class T>
T KeyValue(const KtArray* a, uint8_t type, uint32_t k, T fallback) {
  if (!ArrayHolds(a, type) || k >= a->nkeys) return fallback;
  // Keys lie one after another, nelements values each: with 3 elements a key, key 2 starts at
  // index 6.
  return static_cast<const T*>(a->data)[size_t(k) * a->nelements];
}

// Overwrites the pointer without freeing it, so FreeMatrices must have run on the record. On
// failure key_count is 0, which turns later loops over the keys into no-ops.
KtMatrix* AllocateMatrices(CameraRecord* r, uint32_t count) {
  r->matrices = static_cast<KtMatrix*>(KiMalloc(sizeof(KtMatrix) * count));
  r->owns_matrices = r->matrices != nullptr;
  r->key_count = r->matrices ? uint8_t(count) : 0;
  return r->matrices;
}

void CheckFrame(const KtNode* node, const KtPoint& p, const KtPoint& l, const KtVector& u) {
  const KtVector axis = l - p;
  if (Dot(u, u) < 1e-12f) KiMsgError("%s: bad camera, zero up vector", Name(node));
  if (Dot(axis, axis) < 1e-12f) KiMsgError("%s: bad camera, look_at coincides with position", Name(node));
  // fabs catches an up vector along the axis or against it. The limit is a cosine above 0.9999, an
  // angle below about 0.8 degrees, where Cross(u, z) in LookAtMatrix gets too short to give a
  // reliable x.
  if (1 - std::fabs(Dot(Normalize(u), Normalize(axis))) < 0.0001f)
    KiMsgError("%s: bad camera, up is parallel to camera axis", Name(node));
}

// z points from the target back to the camera, which therefore looks down -z. With p at the
// origin, l = (0, 0, -1) and u = (0, 1, 0), the three axes come out as the identity.
void LookAtMatrix(const KtPoint& p, const KtPoint& l, const KtVector& u, bool left, KtMatrix m) {
  const KtVector z = Normalize(p - l);
  KtVector x = Normalize(Cross(u, z));
  const KtVector y = Cross(z, x);
  // Flipped only after y is taken from it; flipping earlier would turn y round as well and give a
  // rotation instead of a mirrored frame.
  if (left) x = -x;
  const KtVector rows[4] = {x, y, z, p};
  for (int i = 0; i < 4; ++i) {
    m[i][0] = rows[i].x;
    m[i][1] = rows[i].y;
    m[i][2] = rows[i].z;
    m[i][3] = i == 3 ? 1.0f : 0.0f;
  }
}

void BuildFromLookAt(const KtNode* node, CameraRecord* r) {
  const KtArray* pos = CameraParamValue(node, CameraParam::kPosition).ARRAY;
  const KtArray* look = CameraParamValue(node, CameraParam::kLookAt).ARRAY;
  const KtArray* up = CameraParamValue(node, CameraParam::kUp).ARRAY;
  const uint32_t n = KeysOf(pos, KI_TYPE_POINT);
  uint32_t count = n;
  if (n != KeysOf(look, KI_TYPE_POINT) || n != KeysOf(up, KI_TYPE_VECTOR)) {
    KiMsgWarning("mismatched number of keys on camera position data - ignoring motion blur for %s",
                 Name(node));
    count = 1;
  }
  // The count is 0 only when none of the three arrays has a key; BuildCameraMatrices then puts in
  // the identity.
  if (count == 0 || !AllocateMatrices(r, count)) return;
  const bool left = CameraParamValue(node, CameraParam::kHandedness).INT == 1;
  for (uint32_t k = 0; k < count; ++k) {
    const KtPoint p = KeyValue<KtPoint>(pos, KI_TYPE_POINT, k, {0, 0, 0});
    const KtPoint l = KeyValue<KtPoint>(look, KI_TYPE_POINT, k, {0, 0, -1});
    const KtVector u = KeyValue<KtVector>(up, KI_TYPE_VECTOR, k, {0, 1, 0});
    CheckFrame(node, p, l, u);
    LookAtMatrix(p, l, u, left, r->matrices[k]);
  }
}

// The matrix parameter's keys, copied: the host may replace the array before the next update.
void BuildFromMatrixParam(const KtNode* node, CameraRecord* r) {
  static const struct {
    CameraParam param;
    const char* warning;
  } kOverridden[] = {
      {CameraParam::kPosition, "matrix parameter on camera %s is overriding position"},
      {CameraParam::kLookAt, "matrix parameter on camera %s is overriding look_at"},
      {CameraParam::kUp, "matrix parameter on camera %s is overriding up"},
      {CameraParam::kHandedness, "matrix parameter on camera %s is overriding handedness"},
  };
  for (const auto& o : kOverridden)
    if (CameraParamIsSet(node, o.param)) KiMsgWarning(o.warning, Name(node));
  const KtArray* m = CameraParamValue(node, CameraParam::kMatrix).ARRAY;
  const uint32_t count = KeysOf(m, KI_TYPE_MATRIX);
  if (count == 0 || !AllocateMatrices(r, count)) return;
  for (uint32_t k = 0; k < count; ++k)
    std::memcpy(r->matrices[k], static_cast<const KtMatrix*>(m->data)[size_t(k) * m->nelements],
                sizeof(KtMatrix));
}

float RowDot(const KtMatrix m, int a, int b) {
  return m[a][0] * m[b][0] + m[a][1] * m[b][1] + m[a][2] * m[b][2];
}

// Looks at the three axis rows only, and at squared lengths: a row scaled by 1.01 gives 1.0201 and
// fails. A mirrored frame passes, so left-handed cameras keep their flip.
bool Orthonormal(const KtMatrix m) {
  for (int i = 0; i < 3; ++i)
    if (std::fabs(RowDot(m, i, i) - 1) > 0.0001f) return false;
  return std::fabs(RowDot(m, 0, 1)) <= 0.0001f && std::fabs(RowDot(m, 0, 2)) <= 0.0001f &&
         std::fabs(RowDot(m, 1, 2)) <= 0.0001f;
}

bool Projective(const KtMatrix m) { return m[0][3] != 0 || m[1][3] != 0 || m[2][3] != 0 || m[3][3] != 1; }

// A zero row stays zero rather than being divided into NaNs.
void NormalizeRow(KtMatrix m, int i) {
  const float len = std::sqrt(RowDot(m, i, i));
  if (len > 0)
    for (int c = 0; c < 3; ++c) m[i][c] /= len;
}

// Right only when row onto has unit length, since d is not divided by its squared length.
void SubtractProjection(KtMatrix m, int i, int onto) {
  const float d = RowDot(m, i, onto);
  for (int c = 0; c < 3; ++c) m[i][c] -= d * m[onto][c];
}

// Row 0 keeps its direction and each later row loses what it shares with those before: (2, 0, 0)
// and (1, 1, 0) become (1, 0, 0) and (0, 1, 0). Row 3, the position, is untouched.
void GramSchmidt(KtMatrix m) {
  NormalizeRow(m, 0);
  SubtractProjection(m, 1, 0);
  NormalizeRow(m, 1);
  SubtractProjection(m, 2, 1);
  SubtractProjection(m, 2, 0);
  NormalizeRow(m, 2);
}

void RepairMatrix(const KtNode* node, KtMatrix m) {
  if (std::fabs(KiM4Determinant(m)) < 0.0001f && FirstTime(g_reported_singular))
    KiMsgError("%s: invalid camera matrix", Name(node));
  if (Projective(m)) {
    m[0][3] = m[1][3] = m[2][3] = 0;
    m[3][3] = 1;
    if (FirstTime(g_reported_projective))
      KiMsgWarning("%s: ignoring projective component in camera matrix", Name(node));
  }
  if (!Orthonormal(m)) {
    GramSchmidt(m);
    if (FirstTime(g_reported_scaling))
      KiMsgWarning("%s: ignoring scaling component in camera matrix", Name(node));
  }
}

}  // namespace

void CheckTimeSamples(KtNode* node) {
  const uint32_t index = CameraParamIndex(node, CameraParam::kTimeSamples);
  KtArray*& samples = CameraSlotMutable(node, index)->ARRAY;
  if (ArrayHolds(samples, KI_TYPE_FLOAT) &&
      TimeSamplesCheck(samples->nelements, static_cast<const float*>(samples->data)))
    return;
  KiMsgWarning("Invalid time sample specification on: %s - resetting to default", Name(node));
  const float defaults[2] = {0, 1};
  // Made before the old array is released: if this fails, the node still holds the old one and not
  // a dangling pointer.
  KtArray* fresh = KiArrayConvert(2, 1, KI_TYPE_FLOAT, defaults);
  if (!fresh) return;
  ParamReleaseArray(samples);
  samples = fresh;
}

// The choice depends on matrix being set, not on what it holds: a set matrix without keys leads to
// the identity, not to look_at.
void BuildCameraMatrices(const KtNode* node, CameraRecord* r) {
  if (CameraParamIsSet(node, CameraParam::kMatrix))
    BuildFromMatrixParam(node, r);
  else
    BuildFromLookAt(node, r);
  // Without any key the camera still stands somewhere: at the origin, looking down -z.
  if (r->key_count == 0 && AllocateMatrices(r, 1)) KiM4Identity(r->matrices[0]);
}

void RepairCameraMatrices(const KtNode* node, CameraRecord* r) {
  for (uint32_t k = 0; k < r->key_count; ++k) RepairMatrix(node, r->matrices[k]);
}

// A result of 0 means no perspective field of view; MatrixProjection and ScreenOf test the
// record's fov for > 0.
float PerspectiveMetadataFov(const KtNode* node) {
  const KtNodeEntry* entry = node->getNodeEntry();
  bool perspective = false;
  if (!MetaDataGetBool(entry->metadata, KtString(), ks::is_perspective, &perspective) || !perspective)
    return 0;
  float fov = 0;
  const KtParamEntry* p = NodeEntryFindParam(entry, ks::fov);
  if (p && p->type == KI_TYPE_FLOAT) fov = CameraSlot(node, p->index)->FLT;
  if (p && p->type == KI_TYPE_ARRAY) {
    const KtArray* a = CameraSlot(node, p->index)->ARRAY;
    const float at = a && a->nkeys > 1 && g_options ? CameraRelativeTime(node, g_options->reference_time) : 0;
    fov = FloatAt(a, at, 0);
  }
  if (fov == 0)
    KiMsgWarning(
        "custom camera with 'is_perspective' metadata but lacking a float or float[] fov parameter: %s",
        Name(node));
  return fov;
}

}  // namespace kivrel
