// Volume integration of one stretch of a ray: sweep the overlapping volumes into stretches,
// march them, then gather the light they scatter. Flat and deep output run the same integration; deep output
// also keeps one sample per step, receives each piece of scattered light in the sample of its step, and
// merges the samples at the end.
#include "trace/volume_integrate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shader_globals.h"
#include "trace/trace.h"
#include "trace/volumes/volume_light.h"
#include "trace/volumes/volume_march.h"

namespace kivrel {
namespace {

constexpr KtRGB kWhite = {1, 1, 1};

KtRGB Min(const KtRGB& a, const KtRGB& b) {
  return {std::fmin(a.r, b.r), std::fmin(a.g, b.g), std::fmin(a.b, b.b)};
}

// The sweep over overlapping segments: each stretch between consecutive segment ends is
// marched with the segments that cover all of it.
struct ActiveVolumeSegments {
  int total = 0;  // segments in the sorted array
  int next = 0;   // the next one not yet taken
  int active_count = 0;
  float lo = 0, hi = 0;  // the current stretch
};

bool ActiveVolumeSegmentsNext(ActiveVolumeSegments* st, VolumeObject* const* sorted, VolumeObject** active) {
  bool have = false;
  if (st->active_count > 0) {
    st->lo = st->hi;
    st->hi = INFINITY;
    int kept = 0;
    for (int k = 0; k < st->active_count; ++k)
      if (active[k]->segment->t1 > st->lo) {
        st->hi = std::fmin(st->hi, active[k]->segment->t1);
        active[kept++] = active[k];
      }
    st->active_count = kept;
    have = kept > 0;
  }
  if (!have) {
    if (st->next == st->total) return false;
    active[0] = sorted[st->next++];
    st->active_count = 1;
    st->lo = active[0]->segment->t0;
    st->hi = active[0]->segment->t1;
  }
  while (st->next < st->total) {
    const VolumeIsection* s = sorted[st->next]->segment;
    if (s->t0 == st->lo) {
      active[st->active_count++] = sorted[st->next++];
      st->hi = std::fmin(st->hi, s->t1);
    } else {
      if (s->t0 > st->lo && s->t0 < st->hi) st->hi = s->t0;
      break;
    }
  }
  return true;
}

// The volumes of the ray that reach into [t_from, t_to], prepared and sorted by entry, with
// room for the active set of the sweep.
struct RayVolumes {
  VolumeObject* objects = nullptr;
  VolumeObject** sorted = nullptr;
  VolumeObject** active = nullptr;
  int count = 0;
};

bool Overlaps(const VolumeIsection* s, float t_from, float t_to) { return s->t0 <= t_to && t_from <= s->t1; }

bool PrepareVolumes(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, float t_from, float t_to,
                    MemPool* pool, RayVolumes* out) {
  int n = 0;
  for (const VolumeIsection* s = volumes; s; s = s->next) n += Overlaps(s, t_from, t_to) ? 1 : 0;
  if (n == 0) return true;
  out->objects = static_cast<VolumeObject*>(MemPoolAlloc(uint64_t(n) * sizeof(VolumeObject), pool));
  out->sorted = static_cast<VolumeObject**>(MemPoolAlloc(2 * uint64_t(n) * sizeof(VolumeObject*), pool));
  if (!out->objects || !out->sorted) return false;
  out->active = out->sorted + n;
  for (VolumeIsection* s = volumes; s; s = s->next) {
    if (!Overlaps(s, t_from, t_to)) continue;
    VolumeObject* v = &out->objects[out->count];
    PrepareVolumeObject(sg, ray, s, v);
    out->sorted[out->count++] = v;
  }
  // The hit list keeps a camera ray's segments in order already: an insertion sort finishes
  // in one pass, stays stable, and takes no scratch memory.
  for (int k = 1; k < n; ++k)
    for (int m = k; m > 0 && out->sorted[m]->segment->t0 < out->sorted[m - 1]->segment->t0; --m)
      std::swap(out->sorted[m], out->sorted[m - 1]);
  return true;
}

void MarchAll(const VolumeMarch& m, RayVolumes& v, float t_from, float t_to) {
  if (v.count == 1) {
    const VolumeIsection* s = v.objects[0].segment;
    VolumeObject* only = &v.objects[0];
    MarchVolumeInterval(m, &only, 1, std::fmax(s->t0, t_from), std::fmin(s->t1, t_to));
    return;
  }
  ActiveVolumeSegments st;
  st.total = v.count;
  while (ActiveVolumeSegmentsNext(&st, v.sorted, v.active)) {
    if (!(st.lo <= t_to && t_from <= st.hi)) continue;
    if (MarchVolumeInterval(m, v.active, st.active_count, std::fmax(st.lo, t_from), std::fmin(st.hi, t_to)))
      return;
  }
}

void Integrate(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, VolumeResult* result,
               std::vector<DeepVolumeSample>* deep, float t_from, float t_to) {
  MemPool* pool = SamplePoolOf(sg->tid);
  if (!pool || !sg->hit_data || !g_options) return;
  AllLights(sg);
  sg->object = nullptr;
  sg->parent_object = nullptr;
  *result = VolumeResult{};
  int n = 0;
  for (const VolumeIsection* s = volumes; s; s = s->next) ++n;
  AddVolumeRayStats(ray, 1, n, 0);
  ScatterSegmentList segments;
  RayVolumes objects;
  if (!PrepareVolumes(sg, ray, volumes, t_from, t_to, pool, &objects)) return;
  const VolumeMarch m{sg, ray, &segments, result, deep, pool};
  if (objects.count) MarchAll(m, objects, t_from, t_to);
  GatherScatteredLight(m, sg->lights, sg->light_count);
  result->nonmatte_opacity = Min(result->nonmatte_opacity, result->opacity);
  sg->hit_data->volume_throughput *= kWhite - result->opacity;
}

// What a deep sample weighs for the merge: its light and its opacity.
float Significance(const DeepVolumeSample& s) {
  const KtRGB light = s.direct + s.indirect;
  return (light.r + light.g + light.b) / 3 + (s.opacity.r + s.opacity.g + s.opacity.b) / 3;
}

bool EmptyRange(const DeepVolumeSample& s) { return !(s.z_back > s.z_front); }

bool Exceeds(const KtRGB& c, float tolerance) {
  return c.r > tolerance || c.g > tolerance || c.b > tolerance;
}

DeepVolumeSample Candidate(const DeepVolumeSample& a, const DeepVolumeSample& r) {
  constexpr float kInsignificant = 0.0001f;
  if (Significance(r) < kInsignificant) return a;
  if (Significance(a) < kInsignificant) return r;
  if (EmptyRange(r)) return a;
  if (EmptyRange(a)) return r;
  return {a.direct + r.direct,
          a.indirect + r.indirect,
          a.opacity + r.opacity,
          a.nonmatte_opacity + r.nonmatte_opacity,
          a.z_front,
          r.z_back};
}

// Neighbouring samples merge while the merged one stays within the tolerances.
void MergeDeepSamples(DeepVolumeResult* result) {
  std::vector<DeepVolumeSample>& samples = result->samples;
  if (samples.size() < 2) return;
  DeepVolumeSample acc{};
  size_t written = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const DeepVolumeSample r = samples[i];
    const DeepVolumeSample c = Candidate(acc, r);
    if (Exceeds(c.opacity, result->opacity_tolerance) ||
        Exceeds(c.nonmatte_opacity, result->nonmatte_tolerance) ||
        Exceeds(c.direct, result->color_tolerance) || Exceeds(c.indirect, result->color_tolerance)) {
      if (!EmptyRange(acc)) samples[written++] = acc;
      acc = r;
    } else {
      acc = c;
    }
  }
  samples[written++] = acc;
  samples.resize(written);
}

}  // namespace

void VolumeIntegrate(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes, VolumeResult* result,
                     float t_from, float t_to) {
  if (volumes) Integrate(sg, ray, volumes, result, nullptr, t_from, t_to);
}

void VolumeIntegrateDeep(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* volumes,
                         DeepVolumeResult* result, float t_from, float t_to) {
  result->samples.clear();
  result->totals = VolumeResult{};
  const RenderContext* context = TheRenderContext();
  const double aa = context && context->aa_per_axis > 1 ? double(context->aa_per_axis) : 1.0;
  result->color_tolerance = 1e30f;
  result->opacity_tolerance = result->nonmatte_tolerance = float(aa * aa * 0.004);
  if (!volumes) return;
  Integrate(sg, ray, volumes, &result->totals, &result->samples, t_from, t_to);
  MergeDeepSamples(result);
}

}  // namespace kivrel
