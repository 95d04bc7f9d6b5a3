// The common update of every light type and the helpers the types share: placement under
// procedurals, the derived fields and flags of the light head, the log line of the first
// render, the world keys of position-like arrays and their checked reads.
#include "lights/light_common.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "context/render_context.h"
#include "core/log.h"
#include "core/mem_pool.h"
#include "core/strings.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/params.h"
#include "ki/shader_globals.h"
#include "math/matrix.h"
#include "math/time_samples.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "shapes/transform_keys.h"
#include "trace/hit_data.h"
#include "trace/shape_record.h"

namespace kivrel {
namespace {

constexpr float kUnbounded = 1e30f;
constexpr float kVisibleColor = 0.0001f;

// KtMatrix is a plain array type, which a vector cannot hold as its element, so it is wrapped.
struct Matrix {
  KtMatrix m;
};
using MatrixKeys = std::vector<Matrix>;

// Key i of a product of arrays of these counts: an array with all the keys advances with i,
// any other gives its first key.
uint32_t KeyOf(uint32_t i, uint32_t count, uint32_t total) { return count == total ? i : 0; }

// The product has as many keys as the longer input, and both inputs need at least one. Three keys
// times three pair up one by one; one key times three repeats the single key; two times three uses
// only the first of the two.
MatrixKeys Combine(const MatrixKeys& child, const MatrixKeys& parent) {
  const uint32_t nc = uint32_t(child.size()), np = uint32_t(parent.size());
  const uint32_t n = nc > np ? nc : np;
  MatrixKeys out(n);
  for (uint32_t i = 0; i < n; ++i) KiM4Mult(out[i].m, child[KeyOf(i, nc, n)].m, parent[KeyOf(i, np, n)].m);
  return out;
}

// One matrix per key of the shape's record. A node without a record gives no keys, which the
// caller takes as adding no transform.
MatrixKeys ParentKeys(const KtNode* parent) {
  const KtShapeData* record = ShapeDataOf(parent);
  MatrixKeys keys(record ? record->nkeys : 0);
  for (uint32_t k = 0; k < keys.size(); ++k) ShapeKeyMatrix(record, k, keys[k].m);
  return keys;
}

// Takes the first matrix of each key, so an array of two elements and three keys yields matrices
// 0, 2 and 4. A missing, empty or wrongly typed array counts as a single identity key, which
// leaves the light exactly where its parents put it.
MatrixKeys ArrayKeys(const KtArray* a) {
  MatrixKeys keys;
  if (!a || !a->data || a->type != KI_TYPE_MATRIX || a->nelements == 0) {
    keys.resize(1);
    KiM4Identity(keys[0].m);
    return keys;
  }
  keys.resize(a->nkeys);
  for (uint32_t k = 0; k < a->nkeys; ++k)
    std::memcpy(keys[k].m, static_cast<const KtMatrix*>(a->data)[size_t(k) * a->nelements], sizeof(KtMatrix));
  return keys;
}

// A light that a procedural made stands in the space of the procedurals around it: its
// "matrix" becomes its own keys times those of every enclosing shape, nearest first. Its own
// keys are kept aside so that the next update starts from them again.
void PlaceUnderProcedurals(KtNode* light, LightData* d, LightLocal* local) {
  if (!light->proc_owner || !local) return;
  // While a copy exists and "matrix" is untouched, the copy stays: "matrix" then holds the product
  // of the last update, and copying that would apply the parents twice.
  if (!local->local_matrix || LightParamModified(light, "matrix")) {
    KiArrayDestroy(local->local_matrix);
    local->local_matrix = d->params.matrix ? KiArrayCopy(d->params.matrix) : nullptr;
  }
  MatrixKeys product;
  // Runs from the nearest procedural outwards, so each further parent multiplies on the right of
  // what has been gathered. Parents without keys are passed over, since Combine needs at least one
  // key on both sides.
  for (const KtNode* p = light->proc_owner; p; p = p->proc_owner) {
    MatrixKeys keys = ParentKeys(p);
    if (keys.empty()) continue;
    product = product.empty() ? std::move(keys) : Combine(product, keys);
  }
  if (product.empty()) return;
  const MatrixKeys placed = Combine(ArrayKeys(local->local_matrix), product);
  KtArray*& matrix = d->params.matrix;
  // The array is reused only when it is a single-element matrix array with room for every placed
  // key. CollapseKeys may have lowered its key count in an earlier update, and then a moving
  // result gets a new array.
  if (!matrix || matrix->type != KI_TYPE_MATRIX || matrix->nelements != 1 || matrix->nkeys < placed.size()) {
    KiArrayDestroy(matrix);
    matrix = KiArrayAllocate(1, uint8_t(placed.size()), KI_TYPE_MATRIX);
    if (!matrix) return;
  }
  // Fills every key the array has, not just the placed ones: one placed matrix is repeated over a
  // kept array of three keys.
  for (uint32_t k = 0; k < matrix->nkeys; ++k)
    std::memcpy(static_cast<KtMatrix*>(matrix->data)[k],
                placed[KeyOf(k, uint32_t(placed.size()), matrix->nkeys)].m, sizeof(KtMatrix));
}

// Keys that are all alike are one key: nothing moves, and nothing interpolates.
void CollapseKeys(KtArray* a) {
  // Only the count changes. Keys are stored one after another, so key 0 remains valid at the start
  // of the data.
  if (a && a->nkeys > 1 && LightKeysAlike(a)) a->nkeys = 1;
}

// Tests magnitudes, so a negative colour such as (-0.5, 0, 0) is visible, while 0.00005 in all
// three channels is not.
bool Visible(const KtRGB& c) {
  return std::fabs(c.r) >= kVisibleColor || std::fabs(c.g) >= kVisibleColor ||
         std::fabs(c.b) >= kVisibleColor;
}

// A type without "decay_type", or whose value is 0 ("constant"), has no decay.
bool NoDecay(const KtNode* light) {
  const KtNodeEntry* e = light->getNodeEntry();
  const KtParamEntry* p = NodeEntryFindParam(e, ks::decay_type);
  if (!p) return true;
  const KtParamValue v = ParamRead(light, e, p);
  // The value is read through the member that matches the declared type; a "decay_type" of any
  // other type counts as no decay.
  switch (p->type) {
    case KI_TYPE_ENUM:
    case KI_TYPE_INT:
      return v.INT == 0;
    case KI_TYPE_UINT:
      return v.UINT == 0;
    case KI_TYPE_BYTE:
      return v.BYTE == 0;
    default:
      return true;
  }
}

// Reads scaled_intensity, so the caller must set that first. Volumes require an enabled light,
// whereas the shadow, filter and sampling flags are set for a disabled light too.
uint8_t CommonFlags(const LightData* d, bool area_sampled, bool diffuse_no_mis) {
  const KtLightValueHead& p = d->params;
  const OptionsData* o = g_options;
  uint8_t flags = 0;
  if (area_sampled) flags |= LIGHT_AREA_SAMPLED;
  if (Visible(p.shadow_color)) flags |= LIGHT_SHADOW_COLOR;
  if (p.filters && p.filters->nelements > 0) flags |= LIGHT_HAS_FILTERS;
  if (diffuse_no_mis) flags |= LIGHT_DIFFUSE_NO_MIS;
  const bool enabled =
      p.samples != 0 && d->scaled_intensity != 0 && !(o && o->ignore_lights) && Visible(p.color);
  if (enabled) flags |= LIGHT_ENABLED;
  if (enabled && p.affect_volumetrics && p.volume != 0) flags |= LIGHT_VOLUMES;
  if (p.cast_shadows && !(o && o->ignore_shadows)) flags |= LIGHT_CASTS_SHADOWS;
  return flags;
}

// The reach of a decaying light: where its brightest channel falls to the low-light threshold.
// The magnitude counts, so that a negative light has a reach like its positive twin.
float ReachSquared(const LightData* d) {
  // Expects LIGHT_NO_DECAY to be set in the flags already. Without options the threshold is zero,
  // and a threshold that is not positive gives an unbounded reach instead of a division by zero.
  const float threshold = g_options ? g_options->low_light_threshold : 0.0f;
  if ((d->light_flags & LIGHT_NO_DECAY) || !(threshold > 0)) return kUnbounded;
  const KtRGB& c = d->linear_color;
  const float m = std::fmax(std::fabs(c.r), std::fmax(std::fabs(c.g), std::fabs(c.b)));
  // Inverse-square falloff reaches the threshold where m * intensity / r² equals it, so this is r²
  // itself: a white light of scaled intensity 8 and a threshold of 0.01 gives 800, a radius of
  // about 28.3.
  return m * std::fabs(d->scaled_intensity) / threshold;
}

const char* Plural(int n) { return n > 1 ? "s" : ""; }

void LogLight(const KtNode* light, const LightData* d) {
  const RenderContext* context = TheRenderContext();
  // With no render context the line is still written; otherwise only while no render has been
  // counted.
  if (context && context->render_count != 0) return;
  const char* name = NodeName(light);
  const char* type = light->getNodeEntry()->name.c_str();
  if (!(d->light_flags & LIGHT_ENABLED)) {
    MsgInfoMask(KI_LOG_STATS, "%s: disabled %s", name, type);
    return;
  }
  const bool shadows = d->light_flags & LIGHT_CASTS_SHADOWS;
  const char* off = shadows ? "" : " (shadows off)";
  const int n = d->sample_count;
  if (!(d->light_flags & LIGHT_VOLUMES)) {
    MsgInfoMask(KI_LOG_STATS, "%s: %s using %d sample%s%s, disabled for volumes", name, type, n, Plural(n),
                off);
    return;
  }
  const int nv = d->params.volume_samples;
  const char* volume_off = shadows && d->params.cast_volumetric_shadows ? "" : " (shadows off)";
  MsgInfoMask(KI_LOG_STATS, "%s: %s using %d sample%s%s, %d volume sample%s%s", name, type, n, Plural(n), off,
              nv, Plural(nv), volume_off);
}

// The reference makes a newly created array land in the light's parameters. A missing array, one
// that does not hold floats and one that fails the check all end as the two times 0 and 1; an
// existing array is changed in place.
void CheckTimeSamples(const KtNode* light, LightData* d) {
  KtArray*& t = d->params.time_samples;
  if (t && t->type == KI_TYPE_FLOAT && TimeSamplesCheck(t->nelements, static_cast<const float*>(t->data)))
    return;
  KiMsgWarning("invalid time sample specification on: %s - resetting to default", NodeName(light));
  if (t)
    KiArrayModify(t, 2, 1, KI_TYPE_FLOAT, 0.0, 1.0);
  else
    t = KiArray(2, 1, KI_TYPE_FLOAT, 0.0, 1.0);
}

// Returns false so that a failed check can report and return in one expression.
bool ReportBad(const KtNode* light, const char* param, const char* why) {
  KiMsgError("%s: \"%s\" %s", NodeName(light), param ? param : "(null)", why);
  return false;
}

// Null is tested before any field is read. Points and vectors are accepted alike, and the read
// functions below call this before they index the data.
bool CheckArray(const KtNode* light, const char* param, const KtArray* a, bool matrix) {
  if (!a) return ReportBad(light, param, "is not set");
  if (!a->data || a->nelements == 0) return ReportBad(light, param, "is empty");
  const bool typed =
      matrix ? a->type == KI_TYPE_MATRIX : a->type == KI_TYPE_POINT || a->type == KI_TYPE_VECTOR;
  return typed ||
         ReportBad(light, param, matrix ? "does not hold matrices" : "does not hold points or vectors");
}

}  // namespace

// Compares bytes, not numbers: 0.0 and -0.0 count as different keys. An array with fewer than two
// keys, or none at all, counts as alike.
bool LightKeysAlike(const KtArray* a) {
  if (!a || !a->data || a->nkeys < 2) return true;
  const size_t key_bytes = size_t(a->nelements) * size_t(KiParamGetTypeSize(a->type));
  const auto* bytes = static_cast<const unsigned char*>(a->data);
  for (uint32_t k = 1; k < a->nkeys; ++k)
    if (std::memcmp(bytes, bytes + k * key_bytes, key_bytes) != 0) return false;
  return true;
}

// An unknown parameter name, or a node without parameter flags, counts as not modified.
bool LightParamModified(const KtNode* light, const char* name) {
  const KtNodeEntry* e = light->getNodeEntry();
  const KtParamEntry* p = e ? NodeEntryFindParam(e, KtString(name)) : nullptr;
  return p && light->param_flags && (light->param_flags[p->index] & kParamModified);
}

void DeclareDecayType(KtList* params, int offset) {
  // The order matters: NoDecay treats value 0 as "constant".
  static const char* kDecayTypes[] = {"constant", "quadratic", nullptr};
  KiNodeParamEnum(params, offset, "decay_type", KI_FALLOFF_QUADRATIC, kDecayTypes);
}

void DeclareLightTypeMetadata(KtMetaDataStore* mds, int struct_size) {
  MetaDataSetInt(mds, KtString(), ks::_struct_size, struct_size);
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, kLightHeadSize);
}

// The record must begin with a LightLocal, because LightLocalDestroy casts it back to one. Zeroing
// leaves local_matrix null, which makes the first placement copy the light's matrix. When memory
// runs out, null is stored and returned.
void* LightLocalCreate(KtNode* light, uint32_t bytes) {
  void* local = KiMalloc(bytes);
  if (local) std::memset(local, 0, bytes);
  KiNodeSetLocalData(light, local);
  return local;
}

// Frees the kept matrix and the block, nothing else: whatever a light type owns in the rest of its
// record has to be released before this call.
void LightLocalDestroy(KtNode* light) {
  auto* local = static_cast<LightLocal*>(light->getLocalData());
  if (!local) return;
  KiArrayDestroy(local->local_matrix);
  KiFree(local);
  KiNodeSetLocalData(light, nullptr);
  // The head holds the same pointer as the record, so it would dangle once the array is gone.
  if (LightData* d = MutableLightDataOf(light)) d->local_matrix = nullptr;
}

// Saves the parameter values, returns every derived field to its default and puts the values back,
// so the parameter arrays keep their pointers and are neither copied nor freed.
void ResetLightHead(LightData* d, LightKind kind) {
  const KtLightValueHead params = d->params;
  *d = LightData{};
  d->params = params;
  d->light_kind = kind;
}

// The order of the steps counts. Placement comes before the keys are collapsed, the scaled
// intensity before the flags, and the decay flag before the reach, which reads it together with
// the linear colour.
void UpdateLightCommon(KtNode* light, bool area_sampled, bool diffuse_no_mis, LightLocal* local) {
  LightData* d = MutableLightDataOf(light);
  if (!d) return;
  PlaceUnderProcedurals(light, d, local);
  d->local_matrix = local ? local->local_matrix : nullptr;
  CollapseKeys(d->params.matrix);
  const KtLightValueHead& p = d->params;
  // Exposure counts in powers of two: exposure 3 with intensity 2 gives 8 * 2 = 16.
  d->scaled_intensity = std::exp2(p.exposure) * p.intensity;
  d->sample_count = area_sampled ? uint8_t(p.samples) : 1;
  d->linear_color = p.color;
  // Only the derived copy is converted, so the colour parameter stays as given and repeated
  // updates do not compound the gamma.
  if (g_options && g_options->light_gamma != 1.0f)
    KiColorGamma(&d->linear_color, 1.0f / g_options->light_gamma);
  d->light_flags = CommonFlags(d, area_sampled, diffuse_no_mis);
  if (NoDecay(light)) d->light_flags |= LIGHT_NO_DECAY;
  d->reach_squared = ReachSquared(d);
  LogLight(light, d);
  CheckTimeSamples(light, d);
  // Written on every update, so a light type with a tighter box must set it after this call.
  d->influence_box = {{-kUnbounded, -kUnbounded, -kUnbounded}, {kUnbounded, kUnbounded, kUnbounded}};
}

// With no local record, placement under procedurals is skipped; the sample count is fixed at 1.
void UpdatePluginLight(KtNode* light) { UpdateLightCommon(light, false, false, nullptr); }

// Without usable sample times, the first key serves for every time.
float LightKeyFraction(const LightData* light, float time) {
  const KtArray* t = light->params.time_samples;
  if (!t || t->type != KI_TYPE_FLOAT || !t->data) return 0.0f;
  return TimeToKeyFraction(time, t->nelements, static_cast<const float*>(t->data));
}

uint32_t LightKeyCount(const KtArray* array) { return array && array->nkeys > 0 ? array->nkeys : 1; }

// A key past the end takes the last one, but an element past the end is an error. With four
// elements per key, element 1 of key 2 is entry 2 * 4 + 1 = 9.
bool LightArrayPoint(const KtNode* light, const char* param, const KtArray* array, uint32_t element,
                     uint32_t key, KtPoint* out) {
  if (!CheckArray(light, param, array, false)) return false;
  if (element >= array->nelements) return ReportBad(light, param, "is too short");
  const uint32_t k = key < array->nkeys ? key : array->nkeys - 1u;
  *out = static_cast<const KtPoint*>(array->data)[size_t(k) * array->nelements + element];
  return true;
}

bool LightArrayMatrix(const KtNode* light, const char* param, const KtArray* array, uint32_t key,
                      KtMatrix* out) {
  if (!CheckArray(light, param, array, true)) return false;
  const uint32_t k = key < array->nkeys ? key : array->nkeys - 1u;
  std::memcpy(out, static_cast<const KtMatrix*>(array->data)[size_t(k) * array->nelements], sizeof(KtMatrix));
  return true;
}

// Returns a new array that the caller owns, or null when the values fail their check or memory
// runs out. The result has the larger of the two key counts: one key of points under three matrix
// keys becomes three keys, the same points placed by each matrix in turn.
KtArray* TransformLightArray(const KtNode* light, const char* param, const KtArray* values,
                             const KtArray* matrix, LightArrayKind kind, bool collapse) {
  if (!CheckArray(light, param, values, false)) return nullptr;
  const uint32_t nv = values->nkeys, nm = LightKeyCount(matrix);
  const uint32_t n = nv > nm ? nv : nm;
  const uint8_t type = kind == LightArrayKind::kPoints ? KI_TYPE_POINT : KI_TYPE_VECTOR;
  KtArray* out = KiArrayAllocate(values->nelements, uint8_t(n), type);
  if (!out) return nullptr;
  auto* dst = static_cast<KtVector*>(out->data);
  const auto* src = static_cast<const KtVector*>(values->data);
  for (uint32_t k = 0; k < n; ++k) {
    KtMatrix m;
    // An unusable matrix is reported once for each output key, and the values then pass through
    // unchanged.
    if (!LightArrayMatrix(light, "matrix", matrix, KeyOf(k, nm, n), &m)) KiM4Identity(m);
    const KtVector* in = src + size_t(KeyOf(k, nv, n)) * values->nelements;
    for (uint32_t e = 0; e < values->nelements; ++e)
      dst[size_t(k) * values->nelements + e] =
          kind == LightArrayKind::kPoints ? TransformPoint(m, in[e]) : TransformVector(m, in[e]);
  }
  if (collapse) CollapseKeys(out);
  return out;
}

// The memory comes from the thread's shading pool and must not be freed by the caller. Null when
// the thread has no record or no pool.
void* LightPointScratch(const KtShaderGlobals* sg, uint32_t bytes) {
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  return record && record->shading_pool ? MemPoolAlloc(bytes, record->shading_pool) : nullptr;
}

void* LightPointRecord(const KtShaderGlobals* sg, uint32_t bytes) {
  void* p = LightPointScratch(sg, bytes);
  if (p) std::memset(p, 0, bytes);
  return p;
}

// A context without hit data has no light loop to update, so the call does nothing.
void LightClearAreaSampled(const KtShaderGlobals* sg) {
  if (sg->hit_data) sg->hit_data->light_loop.current.mis = 0;
}

// Expects a unit w. Setting its smallest component to 1 gives a vector that is not parallel to w,
// so the cross product cannot vanish. For w = (0, 0, 1), h is (1, 0, 1), a is (0, -1, 0) and b is
// (1, 0, 0).
void LightConeFrame(const KtVector& w, KtVector* a, KtVector* b) {
  const float x = std::fabs(w.x), y = std::fabs(w.y), z = std::fabs(w.z);
  KtVector h = w;
  if (x <= y && x <= z)
    h.x = 1;
  else if (y <= z)
    h.y = 1;
  else
    h.z = 1;
  *a = Normalize(Cross(h, w));
  *b = Cross(w, *a);
}

// Solves a t² + 2 b t + c = 0 for the ray's crossings, in units of dir, which need not be
// normalised. From (0, 0, -5) along +z towards a sphere of r2 = 4 at the origin, b = -5, c = 21
// and disc = 4, so q = 7 and the crossings are 3 and 7.
bool LightReachSphere(const KtPoint& origin, const KtVector& dir, const KtPoint& centre, float r2,
                      float length, float* near, float* far) {
  const KtVector o = origin - centre;
  const float a = Dot(dir, dir), b = Dot(o, dir), c = Dot(o, o) - r2;
  const float disc = b * b - a * c;
  // Written as negated comparisons so that NaN is rejected as well, along with a zero direction.
  if (!(disc >= 0) || !(a > 0)) return false;
  // The root takes the sign of b, so the two terms add and never cancel; the other crossing
  // follows from c / q without a lossy subtraction.
  const float q = -(b + std::copysign(std::sqrt(disc), b));
  float t0 = q != 0 ? c / q : 0.0f, t1 = q != 0 ? q / a : 0.0f;
  if (t0 > t1) std::swap(t0, t1);
  // Rejects spheres wholly behind the origin or beyond length. The results are not clamped: near
  // is negative when the origin lies inside, and far may exceed length.
  if (!(t1 > 0) || !(t0 < length)) return false;
  *near = t0;
  *far = t1;
  return true;
}

}  // namespace kivrel
