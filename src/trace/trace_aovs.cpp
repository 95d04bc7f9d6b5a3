// The AOV output of a trace. A camera ray writes one depth row per composited layer; the flat
// record of the sample gets the first layer's values, the blended AOVs weighted by what lies
// in front of each layer, and at the end the composited colour, alpha and opacity.
#include "trace/trace_aovs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/threads.h"
#include "ki/msg.h"
#include "ki/shader_globals_queries.h"
#include "math/vector.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "trace/camera_record.h"
#include "trace/shading_point.h"
#include "trace/user_data.h"
#include "trace/volume_integrate.h"

namespace kivrel {
namespace {

constexpr KtRGB kWhite = {1, 1, 1};

float Mean(const KtRGB& c) { return (c.r + c.g + c.b) / 3.0f; }
float Channel(const KtRGB& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }

const AOVSlot* Slot(const BuiltinAOVSlots& slots, BuiltinAOV which) { return slots[which]; }

// The float components of a slot's own type that blending touches: the colour of RGBA, all
// of the other float types, and none of the integer and reference types.
int BlendComponents(uint8_t type) {
  switch (type) {
    case KI_TYPE_FLOAT:
      return 1;
    case KI_TYPE_POINT2:
      return 2;
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return 3;
    default:
      return 0;
  }
}

// A value in a scratch row scaled by the ray's weight in place.
void ScaleByWeight(uint8_t* value, uint8_t type, float weight) {
  const int n = BlendComponents(type);
  float f[3];
  std::memcpy(f, value, sizeof(float) * size_t(n));
  for (int i = 0; i < n; ++i) f[i] *= weight;
  std::memcpy(value, f, sizeof(float) * size_t(n));
}

// The value stored at the current depth, times the weight, into the flat record.
void AccumulateStored(TraceAOVState* state, const TraceComposite& total, const AOVSlot* slot, const KtRGB& op,
                      float alpha_weight) {
  uint8_t* value = AOVDepthRowValue(state->cursor, slot);
  if (!value) return;
  ScaleByWeight(value, slot->type, total.weight);
  float v[4] = {0, 0, 0, 0};
  std::memcpy(v, value, AOVSlotSize(slot->type) < sizeof v ? AOVSlotSize(slot->type) : sizeof v);
  AccumulateAOVLayer(*state, total, slot, v, op, alpha_weight);
}

float MapDepth(const TraceAOVState& s, float t) {
  const float z = s.zo + s.zs * t;
  return z < s.zmax ? z : s.zmax;
}

bool Finite4(float r, float g, float b, float a) {
  return std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a);
}

// With the camera's plane distance, Z measures along its view axis, not along the ray.
void SetDepthMapping(TraceAOVState* state, const KtRay* ray) {
  const RenderContext* context = TheRenderContext();
  const auto* camera = context ? static_cast<const CameraRecord*>(context->camera_record) : nullptr;
  if (!camera || !camera->node) return;
  state->zmax = context->far_clip;
  if (!camera->plane_distance) return;
  const KtPoint end = {ray->origin.x + ray->dir.x, ray->origin.y + ray->dir.y, ray->origin.z + ray->dir.z};
  state->zo = CameraDepthAtTime(camera->node, ray->origin, ray->time);
  state->zs = CameraDepthAtTime(camera->node, end, ray->time) - state->zo;
}

bool HasHitSlots(const BuiltinAOVSlots& s) {
  return s[BuiltinAOV::kShader] || s[BuiltinAOV::kID] || s[BuiltinAOV::kP] || s[BuiltinAOV::kN] ||
         s[BuiltinAOV::kObject] || s[BuiltinAOV::kMotionVector] || s[BuiltinAOV::kPref];
}

void NextDepth(AOVSampleCursor* cursor) { AOVSampleCursorSetDepth(cursor, cursor->depth + 1); }

bool WritesLayers(const TraceAOVState& s) { return s.write_aovs && s.cursor->written; }

}  // namespace

bool CheckImageSample(AOVSampleCursor* cursor, const BuiltinAOVSlots& slots, const KtRGB& opacity, float r,
                      float g, float b, float a) {
  bool bad = false;
  if (!Finite4(r, g, b, a)) {
    MsgWarningMask(KI_LOG_NAN,
                   "ignoring infinity/NaN image sample in pixel (%d,%d), rgba=(%.9g,%.9g,%.9g,%.9g)",
                   cursor->x, cursor->y, double(r), double(g), double(b), double(a));
    bad = true;
  }
  if (a < 0 || a > 1) {
    KiMsgWarning("out-of-range sample alpha in pixel (%d,%d), alpha=%.9g", cursor->x, cursor->y, double(a));
    bad = true;
  }
  const OptionsData* o = g_options;
  if (bad) {
    const KtRGB e = o ? o->error_color_bad_pixel : KtRGB{0, 0, 0};
    r = e.r, g = e.g, b = e.b, a = 1;
  } else if (o) {
    r = std::fmin(r, o->AA_sample_clamp);
    g = std::fmin(g, o->AA_sample_clamp);
    b = std::fmin(b, o->AA_sample_clamp);
  }
  bool result = false;
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kRGBA)) {
    const KtRGBA v = {r, g, b, a};
    result = AOVSetRGBAValue(cursor, s, &v, KI_TYPE_RGBA);
  }
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kA)) result = AOVSetFltValue(cursor, s, &a, KI_TYPE_FLOAT);
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kOpacity))
    result = AOVSetRGBValue(cursor, s, &opacity, KI_TYPE_RGB);
  return result;
}

void WriteBuiltinAOVs(AOVSampleCursor* cursor, const BuiltinAOVSlots& slots, const KtShaderGlobals* sg) {
  const KtNodeEntry* entry = sg->object ? sg->object->getNodeEntry() : nullptr;
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kID); s && entry && entry->type == KI_NODE_SHAPE) {
    const int32_t id = HitObjectId(sg);
    AOVSetIntValue(cursor, s, &id, KI_TYPE_INT);
  }
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kObject))
    AOVSetPtrValue(cursor, s, &sg->object, KI_TYPE_NODE);
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kShader))
    AOVSetPtrValue(cursor, s, &sg->shader, KI_TYPE_NODE);
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kP)) AOVSetVec3Value(cursor, s, &sg->point, KI_TYPE_POINT);
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kN)) AOVSetVec3Value(cursor, s, &sg->normal, KI_TYPE_POINT);
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kMotionVector)) {
    // The query may make the context's hit data, which a built hit already has.
    const KtPoint2 mv = KiShaderGlobalsGetPixelMotionVector(const_cast<KtShaderGlobals*>(sg), 0, 1);
    AOVSetPnt2Value(cursor, s, &mv, KI_TYPE_POINT2);
  }
  if (const AOVSlot* s = Slot(slots, BuiltinAOV::kPref)) {
    KtPoint pref;
    if (GetUserDataValue(ks::Pref, KI_TYPE_POINT, sg, &pref))
      AOVSetVec3Value(cursor, s, &pref, KI_TYPE_POINT);
  }
}

void BeginTraceAOVs(TraceAOVState* state, const KtRay* ray, const OptionsData& o) {
  const ThreadShadingRecord* record = ThreadRecord(ray->tid);
  RenderContext* context = TheRenderContext();
  OutputRegistry* registry = context ? context->output_registry : nullptr;
  state->cursor = record && registry ? record->cursor : nullptr;
  AOVSampleCursor* cursor = state->cursor;
  if (!cursor) return;
  state->layout = &registry->layout;
  state->slots = &registry->builtin;
  state->always_transparent = o.auto_transparency_mode == uint8_t(AutoTransparencyMode::kAlways);
  state->saved_active = cursor->active;
  state->outer_depth = cursor->depth;
  state->write_aovs =
      (ray->type & KI_RAY_CAMERA) ||
      (!state->always_transparent && (ray->type & KI_RAY_REFRACTION) && ray->depth == ray->refraction_depth);
  state->write_hit_aovs = ray->type == KI_RAY_CAMERA && state->write_aovs && HasHitSlots(*state->slots);
  if (!state->write_aovs) {
    cursor->active = 0;
    return;
  }
  if ((*state->slots)[BuiltinAOV::kZ] || (*state->slots)[BuiltinAOV::kZBack]) SetDepthMapping(state, ray);
  NextDepth(cursor);
}

// Secondary rays shade under the matte state of the camera layer that made them.
bool TakeLayerMatte(TraceAOVState* state, const KtRay* ray, bool hit_matte) {
  if (!state->cursor) return false;
  if (ray->type & KI_RAY_CAMERA) state->cursor->matte = hit_matte ? 1 : 0;
  return state->cursor->matte != 0;
}

// Nothing lies behind the background: it is never matte, whatever the last surface was.
void ClearBackgroundMatte(TraceAOVState* state, const KtRay* ray) {
  if (state->cursor && (ray->type & KI_RAY_CAMERA)) state->cursor->matte = 0;
}

void DiscardTraceLayer(TraceAOVState* state) {
  if (state->cursor && state->write_aovs) DiscardDepth(state->cursor);
}

void WriteHitAOVs(TraceAOVState* state, const KtShaderGlobals* sg) {
  if (state->cursor && state->write_hit_aovs) WriteBuiltinAOVs(state->cursor, *state->slots, sg);
}

void WriteSegmentVolumeAOVs(TraceAOVState* state, const TraceComposite& total, const KtRGB& V,
                            const KtRGB& Vd, const KtRGB& Vi, const KtRGB& Vo, const KtRGB& Va) {
  if (!state->cursor || !WritesLayers(*state)) return;
  AOVSampleCursor* c = state->cursor;
  const BuiltinAOVSlots& slots = *state->slots;
  const float alpha = Mean(Va);
  const struct {
    BuiltinAOV which;
    KtRGBA value;
  } kColours[] = {{BuiltinAOV::kVolume, {V.r, V.g, V.b, alpha}},
                  {BuiltinAOV::kVolumeDirect, {Vd.r, Vd.g, Vd.b, alpha}},
                  {BuiltinAOV::kVolumeIndirect, {Vi.r, Vi.g, Vi.b, alpha}}};
  for (const auto& k : kColours)
    if (const AOVSlot* s = slots[k.which]) {
      AOVSetRGBAValue(c, s, &k.value, KI_TYPE_RGBA);
      AccumulateStored(state, total, s, kWhite, 1);
    }
  if (const AOVSlot* s = slots[BuiltinAOV::kVolumeOpacity]) {
    AOVSetRGBValue(c, s, &Vo, KI_TYPE_RGB);
    AccumulateStored(state, total, s, kWhite, 1);
  }
}

bool DeepTraceOutput(const TraceAOVState& s) {
  const AOVSampleCursor* c = s.cursor;
  return c && s.write_aovs && c->active && c->written && c->buffer && c->buffer->stored_row_count > 0;
}

namespace {

int32_t LastUsedRow(const AOVSampleCursor* c) {
  int32_t d = std::min(c->max_depth, c->deep_capacity - 1);
  while (d >= 0 && !c->depth_used[size_t(d)]) --d;
  return d;
}

// Moves the layer's row at `from`, and the rows that rays traced by its shader wrote behind
// it, so that they begin at `to`; the order of the moves never overwrites a row still to move.
// Rows that a move back leaves at the end hold nothing any more.
void MoveLayerRows(AOVSampleCursor* cursor, int32_t from, int32_t to) {
  const int32_t last = std::max(from, LastUsedRow(cursor));
  if (to > from) {
    for (int32_t d = last; d >= from; --d) MoveDepthRow(cursor, d, d + (to - from));
    return;
  }
  for (int32_t d = from; d <= last; ++d) MoveDepthRow(cursor, d, d - (from - to));
  for (int32_t d = to + (last - from) + 1; d <= last && d < cursor->deep_capacity; ++d)
    cursor->depth_used[size_t(d)] = 0;
}

// The deep samples of the thread's camera rays; the storage stays from ray to ray.
PerThread<DeepVolumeResult> g_deep_volumes;

void WriteVolumeColours(AOVSampleCursor* cursor, const BuiltinAOVSlots& slots, const KtRGB& d, const KtRGB& i,
                        float alpha) {
  const KtRGB v = d + i;
  const KtRGBA volume = {v.r, v.g, v.b, alpha}, direct = {d.r, d.g, d.b, alpha},
               indirect = {i.r, i.g, i.b, alpha};
  if (const AOVSlot* s = slots[BuiltinAOV::kVolume]) AOVSetRGBAValue(cursor, s, &volume, KI_TYPE_RGBA);
  if (const AOVSlot* s = slots[BuiltinAOV::kVolumeDirect]) AOVSetRGBAValue(cursor, s, &direct, KI_TYPE_RGBA);
  if (const AOVSlot* s = slots[BuiltinAOV::kVolumeIndirect])
    AOVSetRGBAValue(cursor, s, &indirect, KI_TYPE_RGBA);
}

// One merged sample as a deep row of its own: its light and opacity as if nothing lay in front
// (the opacity in front, acc, divided out) so that the rows composite front to back. Without
// an opacity slot only the mean alpha is kept, and the rows are scaled to composite by it.
struct DeepRowState {
  KtRGB acc = {0, 0, 0};  // raw opacity of the rows before
  float mean_acc = 0;     // their composited mean alpha
};

void WriteDeepVolumeRow(TraceAOVState* state, const TraceComposite& total, const DeepVolumeSample& raw,
                        DeepRowState& rs) {
  AOVSampleCursor* cursor = state->cursor;
  const BuiltinAOVSlots& slots = *state->slots;
  KtRGB d = raw.direct, i = raw.indirect, p = raw.opacity, n = raw.nonmatte_opacity;
  for (int c = 0; c < 3; ++c) {
    const float in_front = Channel(rs.acc, c);
    if (!(in_front < 1)) continue;
    const float k = 1 / (1 - in_front);
    float* fields[] = {&(&d.r)[c], &(&i.r)[c], &(&p.r)[c], &(&n.r)[c]};
    for (float* f : fields) *f *= k;
  }
  const bool mean_alpha = !slots[BuiltinAOV::kOpacity];
  if (mean_alpha) {
    const float m = Mean(p) * (1 - rs.mean_acc);
    if (m != 0) p *= Mean(raw.opacity) / m;
  }
  for (int c = 0; c < 3; ++c) {
    float& f = (&p.r)[c];
    f = f > 1 ? 1 : f < 0.0001f ? 0 : f;
  }
  if (mean_alpha && rs.mean_acc < 1) {
    for (int c = 0; c < 3; ++c) {
      const float k = (1 - Channel(rs.acc, c)) / (1 - rs.mean_acc);
      (&d.r)[c] *= k;
      (&i.r)[c] *= k;
    }
    rs.mean_acc += Mean(p) * (1 - rs.mean_acc);
  }
  n = {std::fmin(n.r, p.r), std::fmin(n.g, p.g), std::fmin(n.b, p.b)};
  const float w = total.weight;
  const float alpha = Mean(n);
  if (slots[BuiltinAOV::kRGBA] || slots[BuiltinAOV::kA] || slots[BuiltinAOV::kOpacity]) {
    const KtRGB c = w * (d + i);
    CheckImageSample(cursor, slots, p, c.r, c.g, c.b, alpha);
  }
  const float z_front = MapDepth(*state, raw.z_front), z_back = MapDepth(*state, raw.z_back);
  if (const AOVSlot* s = slots[BuiltinAOV::kZ]) AOVSetFltValue(cursor, s, &z_front, KI_TYPE_FLOAT);
  if (const AOVSlot* s = slots[BuiltinAOV::kZBack]) AOVSetFltValue(cursor, s, &z_back, KI_TYPE_FLOAT);
  WriteVolumeColours(cursor, slots, w * d, w * i, alpha);
  if (const AOVSlot* s = slots[BuiltinAOV::kVolumeOpacity]) AOVSetRGBValue(cursor, s, &p, KI_TYPE_RGB);
  NextDepth(cursor);
  rs.acc += raw.opacity;
}

// The totals of the deep volumes into the flat volume AOVs.
void AccumulateDeepTotals(TraceAOVState* state, const TraceComposite& total, const VolumeResult& t) {
  const BuiltinAOVSlots& slots = *state->slots;
  const float w = total.weight, alpha = Mean(t.nonmatte_opacity);
  const KtRGB d = w * t.direct, i = w * t.indirect, v = d + i;
  const struct {
    BuiltinAOV which;
    float value[4];
  } kTotals[] = {{BuiltinAOV::kVolume, {v.r, v.g, v.b, alpha}},
                 {BuiltinAOV::kVolumeDirect, {d.r, d.g, d.b, alpha}},
                 {BuiltinAOV::kVolumeIndirect, {i.r, i.g, i.b, alpha}},
                 {BuiltinAOV::kVolumeOpacity, {t.opacity.r, t.opacity.g, t.opacity.b, 1}}};
  for (const auto& k : kTotals)
    if (const AOVSlot* s = slots[k.which]) AccumulateAOVLayer(*state, total, s, k.value, kWhite, 1);
}

void CompositeStraight(TraceComposite& total, const KtRGB& colour, const KtRGB& alpha, const KtRGB& opacity) {
  const KtRGB t = kWhite - total.O;
  total.C += t * colour;
  total.A += t * alpha;
  total.O += t * opacity;
}

}  // namespace

void WriteDeepVolumes(TraceAOVState* state, TraceComposite& total, KtShaderGlobals* vsg, const KtRay* ray,
                      VolumeIsection* volumes, float t_from, float t_to) {
  DeepVolumeResult* volume_samples = g_deep_volumes.get();
  if (!volume_samples) {
    LogFailedAllocation(sizeof(DeepVolumeResult));
    return;
  }
  DeepVolumeResult& r = *volume_samples;
  VolumeIntegrateDeep(vsg, ray, volumes, &r, t_from, t_to);
  AOVSampleCursor* cursor = state->cursor;
  const int32_t d = cursor->depth;
  const int32_t n = int32_t(r.samples.size());
  if (n > 0 && d >= 0) {
    MoveLayerRows(cursor, d, d + n);
    DeepRowState rs;
    int32_t written = 0;
    for (const DeepVolumeSample& sample : r.samples) {
      WriteDeepVolumeRow(state, total, sample, rs);
      ++written;
      if (rs.acc.r >= 1 && rs.acc.g >= 1 && rs.acc.b >= 1) break;
    }
    // Samples that reached full opacity early leave no gap: the layer's row comes right after.
    if (written < n) MoveLayerRows(cursor, d + n, d + written);
  }
  AccumulateDeepTotals(state, total, r.totals);
  CompositeStraight(total, r.totals.direct + r.totals.indirect, r.totals.nonmatte_opacity, r.totals.opacity);
}

void BeginDeepAtmosphere(TraceAOVState* state) {
  AOVSampleCursor* cursor = state->cursor;
  if (cursor->depth >= 0) MoveLayerRows(cursor, cursor->depth, cursor->depth + 1);
}

void WriteDeepAtmosphere(TraceAOVState* state, TraceComposite& total, const KtRGB& ac, const KtRGB& ao,
                         float t_from, float t_to) {
  AOVSampleCursor* cursor = state->cursor;
  const BuiltinAOVSlots& slots = *state->slots;
  if (const AOVSlot* s = slots[BuiltinAOV::kVolume]) {
    const KtRGBA v = {ac.r, ac.g, ac.b, Mean(ao)};
    AOVSetRGBAValue(cursor, s, &v, KI_TYPE_RGBA);
    AccumulateStored(state, total, s, kWhite, 1);
  }
  if (const AOVSlot* s = slots[BuiltinAOV::kVolumeOpacity]) {
    AOVSetRGBValue(cursor, s, &ao, KI_TYPE_RGB);
    AccumulateStored(state, total, s, kWhite, 1);
  }
  if (cursor->depth >= 0) {
    const float z_front = MapDepth(*state, t_from), z_back = MapDepth(*state, t_to);
    if (const AOVSlot* s = slots[BuiltinAOV::kZ]) AOVSetFltValue(cursor, s, &z_front, KI_TYPE_FLOAT);
    if (const AOVSlot* s = slots[BuiltinAOV::kZBack]) AOVSetFltValue(cursor, s, &z_back, KI_TYPE_FLOAT);
    for (const uint64_t index : state->layout->blend_slots)
      AccumulateStored(state, total, &state->layout->slots[index], ao, Mean(ao));
  }
  NextDepth(cursor);
  CompositeStraight(total, ac, ao, ao);
}

void WriteLayerAOVs(TraceAOVState* state, const TraceComposite& total, const KtRGB& c, const KtRGB& a,
                    const KtRGB& op, float t_layer) {
  if (!state->cursor || !WritesLayers(*state)) return;
  AOVSampleCursor* cursor = state->cursor;
  const BuiltinAOVSlots& slots = *state->slots;
  const float w = total.weight;
  if (slots[BuiltinAOV::kRGBA] || slots[BuiltinAOV::kA] || slots[BuiltinAOV::kOpacity])
    CheckImageSample(cursor, slots, op, w * c.r, w * c.g, w * c.b, Mean(a));
  if (cursor->depth >= 0) {
    const float z = MapDepth(*state, t_layer);
    if (const AOVSlot* s = slots[BuiltinAOV::kZ]) AOVSetFltValue(cursor, s, &z, KI_TYPE_FLOAT);
    if (const AOVSlot* s = slots[BuiltinAOV::kZBack]) AOVSetFltValue(cursor, s, &z, KI_TYPE_FLOAT);
    for (const uint64_t index : state->layout->blend_slots)
      AccumulateStored(state, total, &state->layout->slots[index], op, Mean(a));
  }
  NextDepth(cursor);
}

void AccumulateAOVLayer(const TraceAOVState& state, const TraceComposite& total, const AOVSlot* slot,
                        const float* value, const KtRGB& op, float alpha_weight) {
  AOVSampleCursor* c = state.cursor;
  if (!c || !c->written || !slot) return;
  c->written[slot->index] = 1;
  uint8_t* flat = c->record + slot->offset;
  const int n = BlendComponents(slot->type);
  float f[4];
  std::memcpy(f, flat, sizeof(float) * size_t(n));
  if (slot->type == KI_TYPE_FLOAT) {
    f[0] += Mean(op) * (1 - Mean(total.O)) * value[0];
  } else {
    for (int i = 0; i < n; ++i) f[i] += (1 - Channel(total.O, i)) * value[i] * Channel(op, i);
  }
  std::memcpy(flat, f, sizeof(float) * size_t(n));
  if (slot->type == KI_TYPE_RGBA) {
    float alpha;
    std::memcpy(&alpha, flat + 12, 4);
    alpha += (1 - Mean(total.A)) * value[3] * alpha_weight;
    std::memcpy(flat + 12, &alpha, 4);
  }
}

void FinishTraceAOVs(TraceAOVState* state, const TraceComposite& total) {
  AOVSampleCursor* c = state->cursor;
  if (!c) return;
  // A ray traced by a shader continues the camera ray of the layer that traced it, and that
  // trace composites this one's colour into its own layer: the flat sample is its to write.
  const bool starts_sample = state->outer_depth < 0;
  if (starts_sample && WritesLayers(*state) && (c->depth > 0 || !state->always_transparent)) {
    AOVSampleCursorSetDepth(c, -1);
    // The composited sample is stored even when its last surface was matte: the layers in
    // front of it and the background behind it still count.
    const uint8_t matte = c->matte;
    c->matte = 0;
    const float w = total.weight;
    CheckImageSample(c, *state->slots, total.O, w * total.C.r, w * total.C.g, w * total.C.b, Mean(total.A));
    c->matte = matte;
  }
  LeaveTraceAOVs(state);
}

void LeaveTraceAOVs(TraceAOVState* state) {
  AOVSampleCursor* c = state->cursor;
  if (!c) return;
  if (state->write_aovs && state->outer_depth >= 0) AOVSampleCursorSetDepth(c, state->outer_depth);
  c->active = state->saved_active;
}

}  // namespace kivrel
