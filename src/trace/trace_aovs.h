// What a trace writes into the AOVs of the camera sample it serves: a depth row per composited
// layer, the beauty colour, alpha and opacity, the hit's built-in AOVs, the Z distances, the
// volume AOVs and the flattened values of the AOVs that blend over transparent layers.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "aov/aov_storage.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

struct OptionsData;

// What the layers of a trace have composited so far; the layer writes read it before the
// layer is added.
struct TraceComposite {
  KtRGB C = {0, 0, 0}, O = {0, 0, 0}, A = {0, 0, 0};
  float weight = 1;
};

// The AOV share of one trace: the thread's cursor (null outside rendering), whether this ray
// writes AOVs, and the mapping of ray distances to Z.
struct TraceAOVState {
  AOVSampleCursor* cursor = nullptr;
  AOVLayout* layout = nullptr;
  const BuiltinAOVSlots* slots = nullptr;
  uint8_t saved_active = 0;
  uint8_t write_aovs = 0;
  uint8_t write_hit_aovs = 0;
  uint8_t always_transparent = 1;
  // The cursor's depth when the trace began: the row of the layer whose shader traced this ray,
  // or -1 for a ray that starts a camera sample.
  int32_t outer_depth = -1;
  float zo = 0, zs = 1, zmax = 1e30f;
};

// A camera-ray image sample into RGBA, A and opacity; a non-finite colour or an alpha outside
// [0, 1] becomes the bad-pixel colour, with a warning. The result of the last write.
bool CheckImageSample(AOVSampleCursor* cursor, const BuiltinAOVSlots& slots, const KtRGB& opacity, float r,
                      float g, float b, float a);
// The hit's ID, object, shader, P, N and Pref.
void WriteBuiltinAOVs(AOVSampleCursor* cursor, const BuiltinAOVSlots& slots, const KtShaderGlobals* sg);

// Decides whether the ray writes AOVs and opens its first depth row; a ray that writes none
// makes the cursor inactive until FinishTraceAOVs.
void BeginTraceAOVs(TraceAOVState* state, const KtRay* ray, const OptionsData& options);
// The matte state of a surface layer: a camera ray takes its hit's and keeps it in the cursor;
// secondary rays shade under the state of the camera layer that made them. Never without a
// cursor.
bool TakeLayerMatte(TraceAOVState* state, const KtRay* ray, bool hit_matte);
// The background layer of a camera ray is never matte.
void ClearBackgroundMatte(TraceAOVState* state, const KtRay* ray);
// A layer dropped for zero opacity leaves nothing of what its shader wrote.
void DiscardTraceLayer(TraceAOVState* state);
void WriteHitAOVs(TraceAOVState* state, const KtShaderGlobals* sg);
// The volume AOVs of the segment in front of a layer: its colour V (direct Vd, indirect Vi),
// opacity Vo and alpha Va.
void WriteSegmentVolumeAOVs(TraceAOVState* state, const TraceComposite& total, const KtRGB& V,
                            const KtRGB& Vd, const KtRGB& Vi, const KtRGB& Vo, const KtRGB& Va);
// Whether the trace writes deep output: an active cursor whose samples keep their depth rows.
bool DeepTraceOutput(const TraceAOVState& state);
// The volumes of [t_from, t_to] as deep samples on the volume context vsg: one depth row per
// merged sample in front of the layer's row (moved behind them), the totals into the flat
// volume AOVs and composited straight into total.
void WriteDeepVolumes(TraceAOVState* state, TraceComposite& total, KtShaderGlobals* vsg, const KtRay* ray,
                      VolumeIsection* volumes, float t_from, float t_to);
// Before the atmosphere runs: its depth row goes in front of the layer's.
void BeginDeepAtmosphere(TraceAOVState* state);
// The atmosphere's colour ac and opacity ao over [t_from, t_to] into its row, composited
// straight into total.
void WriteDeepAtmosphere(TraceAOVState* state, TraceComposite& total, const KtRGB& ac, const KtRGB& ao,
                         float t_from, float t_to);
// The layer's colour c, alpha a and opacity op at distance t_layer; moves to the next depth.
void WriteLayerAOVs(TraceAOVState* state, const TraceComposite& total, const KtRGB& c, const KtRGB& a,
                    const KtRGB& op, float t_layer);
// Adds one layer's value of a slot into the flat record, weighted by what lies in front.
void AccumulateAOVLayer(const TraceAOVState& state, const TraceComposite& total, const AOVSlot* slot,
                        const float* value, const KtRGB& op, float alpha_weight);
// The composited sample into the flat RGBA, A and opacity, and the cursor back as the trace
// found it; see LeaveTraceAOVs.
void FinishTraceAOVs(TraceAOVState* state, const TraceComposite& total);
// Gives the cursor its active flag back and, after a ray traced by a shader, the depth of the
// layer that traced it, so that the layer's own values still go to its row. Safe to repeat.
void LeaveTraceAOVs(TraceAOVState* state);

}  // namespace kivrel
