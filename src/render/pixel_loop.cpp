// The pixel loop: every call renders one pixel of a padded bucket. Each AA sample takes its
// position, lens point and time from hashes of the pixel and the sample and from tables shared
// by the whole render, so a sample is the same whichever thread renders it in whichever
// bucket; the camera makes the ray, KiTrace shades it into the thread's cursor, and the loop
// adds the AOVs that only it knows.
#include "render/pixel_loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/trace.h"
#include "math/matrix.h"
#include "math/time_samples.h"
#include "render/image_patterns.h"
#include "render/render_run.h"
#include "sampling/dither.h"
#include "sampling/hashes.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "trace/messages.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"

namespace kivrel {
namespace {

// Camera-sample values stay below 1.
constexpr float kBelowOne = 0.999999f;
// Seeds of the per-pixel hashes.
constexpr uint32_t kTimeSeed = 0x654123efu;
constexpr uint32_t kPixelHashSeed = 11;
constexpr uint32_t kLensOffset = 19;
constexpr uint32_t kPositionOffset = 79;
enum Permutation { kLensPermutation = 0, kPositionPermutation = 1 };

// The cull of samples no filter can reach is widened a little: the filters test the same
// distances through other roundings (the Gaussian scales by (2/width)^2 where the cull
// compares with (width/2)^2), and a sample dropped here that a filter accepts would count in
// its weights as black, so that buckets of another size would disagree at their edges.
constexpr float kReachSlack = 1.0f + 8.0f * FLT_EPSILON;

// ---- reading the pass camera -------------------------------------------------------------

const KtParamValue* CameraValue(const KtNode* camera, CameraParam p) {
  const KtNodeEntry* entry = camera->getNodeEntry();
  if (!entry || entry->struct_size != 0) return nullptr;
  const uint16_t i = entry->common_index[int(p)];
  return i == kNoParam ? nullptr : static_cast<const KtParamValue*>(camera->values) + i;
}

float CameraFloat(const KtNode* camera, CameraParam p, float fallback) {
  const KtParamValue* v = CameraValue(camera, p);
  return v ? v->FLT : fallback;
}

int32_t CameraEnum(const KtNode* camera, CameraParam p) {
  const KtParamValue* v = CameraValue(camera, p);
  return v ? v->INT : 0;
}

void ReadTimeSamples(PixelLoopSettings* s) {
  const KtParamValue* v = CameraValue(s->camera, CameraParam::kTimeSamples);
  const KtArray* a = v ? v->ARRAY : nullptr;
  if (!a || a->type != KI_TYPE_FLOAT || !a->data) return;
  s->time_sample_count = uint32_t(a->nelements) * a->nkeys;
  s->time_samples = static_cast<const float*>(a->data);
}

void ReadCamera(PixelLoopSettings* s, const CameraRecord& record) {
  const KtNode* camera = s->camera;
  s->shutter_start = CameraFloat(camera, CameraParam::kShutterStart, 0);
  s->shutter_end = CameraFloat(camera, CameraParam::kShutterEnd, 0);
  s->instant_shutter = !(s->shutter_start < s->shutter_end);
  s->rolling_shutter = RollingShutter(std::clamp(CameraEnum(camera, CameraParam::kRollingShutter), 0, 4));
  s->rolling_duration = CameraFloat(camera, CameraParam::kRollingShutterDuration, 0);
  s->record = &record;
  ReadTimeSamples(s);
  const KtParamValue* filtermap = CameraValue(camera, CameraParam::kFiltermap);
  KtNode* shader = filtermap ? filtermap->NODE : nullptr;
  const KtNodeEntry* entry = shader ? shader->getNodeEntry() : nullptr;
  s->filtermap = entry && entry->type == KI_NODE_SHADER ? shader : nullptr;
  s->exposure_scale = record.exposure_scale;
  s->dof = record.dof != 0;
  s->plane_distance = record.plane_distance != 0;
  s->keys = record.matrices;
  s->key_count = record.matrices ? record.key_count : 0;
}

const KtPoint2* TablePoints(const SamplePatternHolder* holder, uint32_t count) {
  return holder && holder->points.size() >= count ? holder->points.data() : nullptr;
}

void CollectSlots(LoopAOVSlots* out, AOVLayout& layout, KtString name, uint8_t source_type) {
  for (const AOVSlot& slot : layout.slots)
    if (slot.name == name && AOVTypesCompatible(slot.type, source_type) && out->count < LoopAOVSlots::kMax)
      out->slots[out->count++] = &slot;
}

void ReadRegistry(PixelLoopSettings* s, OutputRegistry* registry) {
  s->square_reach = registry->square_reach * kReachSlack;
  s->circular_reach_sq = registry->circular_reach_sq * kReachSlack;
  CollectSlots(&s->aa_offset, registry->layout, ks::AA_offset, KI_TYPE_POINT2);
  CollectSlots(&s->cputime, registry->layout, ks::cputime, KI_TYPE_FLOAT);
  CollectSlots(&s->raycount, registry->layout, ks::raycount, KI_TYPE_FLOAT);
}

// ---- one pixel ---------------------------------------------------------------------------

struct Pixel {
  int32_t x, y;
  int32_t samples;
  float ox, oy;  // distance outside the bucket's own pixels, per axis
  uint32_t seed;
};

// How far v lies outside [start, start + size - 1], measured to the pixel's far edge on the
// right so that a sample's offset from the nearest bucket pixel centre is position + o - 0.5.
float Outside(int32_t v, int32_t start, int32_t size) {
  if (v < start) return float(v - start);
  if (v >= start + size) return float(v + 1 - (start + size));
  return 0.0f;
}

// An interrupt signal is taken here too, not only between buckets: at a high sample count one
// pixel may take longer than a user will wait for a stop. The look costs one relaxed load.
bool Aborted(const RenderContext* context) {
  HandlePendingStopSignal();
  return context->run && context->run->abort_flag.load(std::memory_order_acquire) != 0;
}

// The permutation arrays sit under the pixel pool's one lasting mark, below the mark of every
// pixel: a new sample count gives the old arrays back and takes new ones.
void EnsurePermutationArrays(ThreadShadingRecord& record, int32_t n) {
  if (record.permutation_length == n && (n == 1 || record.permutations[0])) return;
  MemPool* pool = record.pixel_pool;
  if (pool->mark_top >= 0) MemPoolPopMark(pool);
  MemPoolPushMark(pool);
  const uint64_t bytes = uint64_t(n) * sizeof(int32_t);
  record.permutations[0] = static_cast<int32_t*>(MemPoolAlloc(bytes, pool));
  record.permutations[1] = static_cast<int32_t*>(MemPoolAlloc(bytes, pool));
  if (!record.permutations[0] || !record.permutations[1]) {
    record.permutations[0] = record.permutations[1] = nullptr;
    record.permutation_length = 0;
    return;
  }
  record.permutations[0][0] = record.permutations[1][0] = 0;
  record.permutation_length = n;
}

void ShufflePixel(ThreadShadingRecord& record, const PixelLoopSettings& s, const Pixel& p) {
  EnsurePermutationArrays(record, p.samples);
  if (p.samples < 2 || !record.permutations[0]) return;
  const uint32_t h = HashInts3(uint32_t(p.x), uint32_t(p.y), kPixelHashSeed);
  ShufflePermutation(record.permutations[kLensPermutation], p.samples, s.aa_seed, h, kLensOffset);
  ShufflePermutation(record.permutations[kPositionPermutation], p.samples, s.aa_seed, h, kPositionOffset);
}

// Entry k of a permutation; the identity when the arrays could not be had.
int32_t Permuted(const ThreadShadingRecord& record, Permutation which, int32_t k) {
  return record.permutations[which] ? record.permutations[which][k] : k;
}

// A progressive pass renders one pixel per s x s block; the grid origin moves so that the
// sample lands in the middle of the block.
void SetScreenOrigin(ThreadShadingRecord& record, const PixelLoopSettings& s) {
  record.screen_origin_x = -1.0f;
  record.screen_origin_y = 1.0f;
  if (s.stride <= 1) return;
  record.screen_origin_x = float(s.stride - 1) / float(s.xres) - 1.0f;
  record.screen_origin_y = 1.0f - float(s.stride - 1) / float(s.yres);
}

// ---- one sample --------------------------------------------------------------------------

KtPoint2 SamplePosition(const PixelLoopSettings& s, const ThreadShadingRecord& record, const Pixel& p,
                        int32_t k) {
  if (p.samples == 1 || !s.positions) return {0.5f, 0.5f};
  return s.positions[Permuted(record, kPositionPermutation, k)];
}

float Wrap(float v) { return v >= 1.0f ? v - 1.0f : v; }

KtPoint2 LensSample(const PixelLoopSettings& s, const ThreadShadingRecord& record, const Pixel& p,
                    int32_t k) {
  if (!s.dof) return {0.5f, 0.5f};
  KtPoint2 l;
  if (p.samples == 1 || !s.lens_points) {
    l.x = HashToFloat(HashInts6(s.aa_seed, uint32_t(p.x), uint32_t(p.y), uint32_t(k), 0, 1));
    l.y = HashToFloat(HashInts6(s.aa_seed, uint32_t(p.x), uint32_t(p.y), uint32_t(k), 0, 2));
  } else {
    // Every pixel shares the table; its seed turns the points around the torus.
    l = s.lens_points[Permuted(record, kLensPermutation, k)];
    l.x = Wrap(l.x + LowHalfToFloat(record.sample_seed));
    l.y = Wrap(l.y + HighHalfToFloat(record.sample_seed));
  }
  return {std::min(l.x, kBelowOne), std::min(l.y, kBelowOne)};
}

float SampleTime(const PixelLoopSettings& s, const Pixel& p, KtPoint2 pos) {
  float u = s.shutter_start;
  if (!s.instant_shutter) {
    u = DitheredPixelSample(p.x, p.y, s.aa_seed ^ kTimeSeed, uint32_t(p.samples), pos.x, pos.y);
    u = Wrap(u);
  }
  if (s.rolling_shutter != RollingShutter::kOff) {
    const float fx = (pos.x + float(p.x)) / float(s.xres);
    const float fy = (pos.y + float(p.y)) / float(s.yres);
    u = RollingShutterSample(s.rolling_shutter, s.rolling_duration, u, fx, fy);
  }
  return s.record ? CameraSampleTime(*s.record, u) : s.shutter_start;
}

using MatrixRows = const float (*)[4];

// Camera to world at a key fraction: the keys blended element by element.
MatrixRows CameraToWorld(const PixelLoopSettings& s, float r, KtMatrix blended) {
  // A camera without keys has no matrix of its own: it stands at the origin.
  static const KtMatrix kIdentity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  if (s.key_count == 0) return kIdentity;
  if (s.key_count == 1 || r <= 0.0f) return s.context->camera_matrix;
  if (r >= 1.0f) return s.keys[s.key_count - 1];
  const KeyInterval k = KeyIntervalAt(r, s.key_count - 1);
  KiM4Lerp(blended, s.keys[k.index], s.keys[k.index + 1], k.fraction);
  return blended;
}

struct ScreenSample {
  float nx, ny;  // [-1, 1] across the image, y upwards
  float relative_time;
};

KtCameraOutput CameraRay(const PixelLoopSettings& s, const ScreenSample& screen, KtPoint2 lens,
                         int32_t worker) {
  const RenderContext& c = *s.context;
  const KtCameraInput input = {screen.nx * c.screen_half_width + c.screen_center_x,
                               (screen.ny * c.screen_half_height + c.screen_center_y) * c.frame_aspect,
                               c.sample_footprint_x,
                               c.sample_footprint_y,
                               lens.x,
                               lens.y,
                               screen.relative_time};
  KtCameraOutput out;
  PresetCameraOutput(&out);
  if (s.camera)
    CameraRayWithDifferentials(s.camera, &input, &out, uint32_t(worker));
  else
    out.weight = 0.0f;
  return out;
}

void PlaceRay(KtRay* ray, const PixelLoopSettings& s, const KtCameraOutput& out, float relative_time) {
  KtMatrix blended;
  const MatrixRows m = CameraToWorld(s, relative_time, blended);
  ray->origin = TransformPoint(m, out.origin);
  ray->dir = TransformVector(m, out.dir);
  ray->dOdx = TransformVector(m, out.dOdx);
  ray->dOdy = TransformVector(m, out.dOdy);
  ray->dDdx = TransformVector(m, out.dDdx);
  ray->dDdy = TransformVector(m, out.dDdy);
  double near = s.context->near_clip, far = s.context->far_clip;
  if (s.plane_distance) {
    const double z = std::fabs(double(out.dir.z));
    near /= z;
    far /= z;
  }
  ray->mindist = near;
  ray->maxdist = far;
}

// The first float of the filtermap shader, evaluated on a context that knows only the pixel,
// its screen position as (u, v) and the thread.
float FiltermapWeight(const PixelLoopSettings& s, const Pixel& p, const ScreenSample& screen,
                      int32_t worker) {
  KtShaderGlobals sg;
  ShaderGlobalsReset(&sg);
  sg.pixel_x = uint32_t(p.x);
  sg.pixel_y = uint32_t(p.y);
  sg.u = (screen.nx + 1.0f) * 0.5f;
  sg.v = (screen.ny + 1.0f) * 0.5f;
  sg.tid = uint8_t(worker);
  EvaluateShaderNode(s.filtermap, &sg);
  return sg.out.FLT;
}

void WriteEachSlot(AOVSampleCursor* cursor, const LoopAOVSlots& slots, const void* value, uint8_t type) {
  for (int i = 0; i < slots.count; ++i)
    type == KI_TYPE_POINT2 ? AOVSetPnt2Value(cursor, slots.slots[i], value, type)
                           : AOVSetFltValue(cursor, slots.slots[i], value, type);
}

struct SampleClock {
  uint64_t start_time = 0;
  uint64_t start_rays = 0;
};

SampleClock StartClock(const PixelLoopSettings& s, const ThreadShadingRecord& record) {
  SampleClock clock;
  if (s.cputime.count) clock.start_time = WallClockMicros();
  if (s.raycount.count && record.stats) clock.start_rays = TracedRays(*record.stats, s.ray_rows);
  return clock;
}

void WriteLoopAOVs(const PixelLoopSettings& s, ThreadShadingRecord& record, KtPoint2 pos,
                   const SampleClock& clock) {
  AOVSampleCursor* cursor = record.cursor;
  AOVSampleCursorSetDepth(cursor, -1);
  WriteEachSlot(cursor, s.aa_offset, &pos, KI_TYPE_POINT2);
  if (s.cputime.count) {
    const float micros = float(WallClockMicros() - clock.start_time);
    WriteEachSlot(cursor, s.cputime, &micros, KI_TYPE_FLOAT);
  }
  if (s.raycount.count && record.stats) {
    const float rays = float(TracedRays(*record.stats, s.ray_rows) - clock.start_rays);
    WriteEachSlot(cursor, s.raycount, &rays, KI_TYPE_FLOAT);
  }
}

void RenderSample(const BucketRenderState& state, ThreadShadingRecord& record, const Pixel& p, int32_t k,
                  int32_t worker) {
  const PixelLoopSettings& s = *state.settings;
  const RenderContext& c = *s.context;
  SampleScope scope(&record, p.seed);
  const SampleClock clock = StartClock(s, record);
  NextSample(record.cursor);

  const KtPoint2 pos = SamplePosition(s, record, p, k);
  const float time = SampleTime(s, p, pos);
  const KtPoint2 lens = LensSample(s, record, p, k);
  const ScreenSample screen = {(pos.x + float(p.x)) * c.pixel_to_screen_x + record.screen_origin_x,
                               record.screen_origin_y - (pos.y + float(p.y)) * c.pixel_to_screen_y,
                               TimeToKeyFraction(time, s.time_sample_count, s.time_samples)};
  const KtCameraOutput out = CameraRay(s, screen, lens, worker);

  KtRay ray = {};
  ray.type = KI_RAY_CAMERA;
  ray.tid = uint8_t(worker);
  ray.x = p.x;
  ray.y = p.y;
  ray.sx = screen.nx;
  ray.sy = screen.ny;
  ray.px = pos.x;
  ray.py = pos.y;
  ray.context_data = state.bucket;  // contexts of its hits belong to a camera sample
  ray.sample_index = uint16_t(k);
  ray.time = time;
  ray.weight = out.weight;
  PlaceRay(&ray, s, out, screen.relative_time);
  if (s.filtermap && ray.weight != 0.0f) ray.weight *= FiltermapWeight(s, p, screen, worker);
  ray.weight *= s.exposure_scale;
  if (!WithinFilterReach(s, (pos.x + p.ox) - 0.5f, (pos.y + p.oy) - 0.5f)) ray.weight = 0.0f;
  if (ray.weight > 0.0f) {
    KtTraceResult result;
    KiTrace(&ray, &result);
  }

  WriteLoopAOVs(s, record, pos, clock);
  const AOVSampleCursor* cursor = record.cursor;
  if (cursor->max_depth >= 0 && cursor->buffer && cursor->buffer->stored_row_count)
    StoreDeepRows(record.cursor);
}

void RenderPixel(const BucketRenderState& state, int32_t worker, int32_t x, int32_t y) {
  const PixelLoopSettings& s = *state.settings;
  RenderContext* c = s.context;
  ThreadShadingRecord& record = c->records[worker];
  const Pixel p = {x,
                   y,
                   state.samples_per_pixel,
                   Outside(x, state.area_x, state.area_width),
                   Outside(y, state.area_y, state.area_height),
                   HashInts3(s.aa_seed, uint32_t(x), uint32_t(y))};

  record.in_pixel = 1;
  ShufflePixel(record, s, p);
  {
    MemPoolScope pixel_mark(record.pixel_pool);
    BeginPixel(record.cursor, x, y);
    SetScreenOrigin(record, s);
    for (int32_t k = 0; k < p.samples && !Aborted(c); ++k) RenderSample(state, record, p, k, worker);
  }
  record.in_pixel = 0;
  if (record.stats) StatAdd(record.stats, record.stats->pixels, 1u);
}

// A pixel whose work throws (memory that ran out in a lookup, an expansion at the first ray, a
// shader) fails the render, and the bucket drains to its end as after any stop: its owner and
// the workers that joined it leave it together, and none of them unwinds past the state that
// the others still read.
void RenderPixelOrFail(const BucketRenderState& state, int32_t worker, int32_t x, int32_t y) {
  try {
    RenderPixel(state, worker, x, y);
  } catch (...) {
    state.settings->context->records[worker].in_pixel = 0;
    LogEscapedException("a render thread");
    FailRender();
  }
}

}  // namespace

void BuildPixelLoopSettings(PixelLoopSettings* s, RenderContext* context) {
  *s = PixelLoopSettings();
  s->context = context;
  const OptionsData* options = g_options;
  if (options) {
    s->aa_seed = uint32_t(options->AA_seed);
    s->ray_rows = RayRowsUpTo(options->GI_total_depth);
    s->depth_limit = std::max(options->GI_refraction_depth, options->auto_transparency_depth);
  }
  s->aa_count = std::max(context->aa_per_axis, 1);
  s->stride = context->aa_samples < 0 ? 1 << std::min(-context->aa_samples, 15) : 1;
  s->xres = std::max(context->xres, 1);
  s->yres = std::max(context->yres, 1);
  const uint32_t table = uint32_t(s->aa_count) * uint32_t(s->aa_count);
  s->positions = TablePoints(context->image_pattern, table);
  s->lens_points = TablePoints(context->lens_pattern, table);
  const auto* record = static_cast<const CameraRecord*>(context->camera_record);
  s->camera = record ? record->node : nullptr;
  if (s->camera) ReadCamera(s, *record);
  if (context->output_registry) ReadRegistry(s, context->output_registry);
}

float RollingShutterSample(RollingShutter mode, float duration, float u, float fx, float fy) {
  float f = 0.0f;
  switch (mode) {
    case RollingShutter::kOff:
      return u;
    case RollingShutter::kLeft:
      f = fx;
      break;
    case RollingShutter::kRight:
      f = 1.0f - fx;
      break;
    case RollingShutter::kTop:
      f = fy;
      break;
    case RollingShutter::kBottom:
      f = 1.0f - fy;
      break;
  }
  return std::clamp(u * duration + (1.0f - duration) * f, 0.0f, 1.0f);
}

void ShufflePermutation(int32_t* p, int32_t n, uint32_t aa_seed, uint32_t h, uint32_t c) {
  p[0] = 0;
  for (int32_t k = 2; k <= n; ++k) {
    const uint32_t r = HashInts3(aa_seed, uint32_t(k - 1), h + c);
    const auto j = int32_t((uint64_t(r) * uint64_t(k)) >> 32);
    p[k - 1] = p[j];
    p[j] = k - 1;
  }
}

int32_t RayRowsUpTo(int32_t total_depth) { return std::clamp(total_depth, 0, kStatsDepths - 1) + 1; }

uint64_t TracedRays(const ThreadStats& stats, int32_t rows) {
  uint64_t sum = 0;
  for (int32_t d = 0; d < rows && d < kStatsDepths; ++d)
    sum += stats.rays_by_depth[size_t(d)].types[RayCountRecord::kTotal].rays;
  return sum;
}

bool WithinFilterReach(const PixelLoopSettings& s, float dx, float dy) {
  if (!(s.square_reach > 0.0f) && !(s.circular_reach_sq > 0.0f)) return true;
  if (std::fabs(dx) <= s.square_reach && std::fabs(dy) <= s.square_reach) return true;
  return dx * dx + dy * dy <= s.circular_reach_sq;
}

bool RenderBucket(BucketRenderState* state, int32_t worker) {
  const int32_t i = state->next_pixel.fetch_add(1, std::memory_order_relaxed);
  if (i >= state->pixel_count) return false;
  const int32_t x = state->x0 + (i % state->columns) * state->stride;
  const int32_t y = state->y0 + (i / state->columns) * state->stride;
  RenderPixelOrFail(*state, worker, x, y);
  return true;
}

}  // namespace kivrel
