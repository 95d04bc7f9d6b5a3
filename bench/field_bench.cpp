// The field of instances of scenes.h: 2,304 instances of one torus of 102,400 triangles on a
// ground quad, under a sun and a constant sky, one diffuse bounce.
//
// BM_FieldSampleCost/THREADS gives the cost of one more sample (sample_cost.h) at 4 and 16
// camera samples a pixel, 960 x 540 on eight threads and 480 x 270 on one.
//
// BM_FieldRays traces the field's own rays, recorded in a render (camera rays, the shadow rays
// toward the sun and the sky and the diffuse rays of every camera hit), on one thread through
// the library's two levels and through the outside tracer's instances in its robust and compact
// mode, both in turns over slices:
//   camera_, diffuse_  closest hits: mrays_per_s, outside_mrays_per_s and time_ratio (our time
//                      a ray over theirs)
//   shadow_            the same for occlusion, which ends at the first blocker
// The outside tracer's columns are left out when it is not installed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "accel/accel.h"
#include "child_renders.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "ki.h"
#include "sample_cost.h"
#include "scene/universe.h"
#include "scenes.h"
#include "side_by_side.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel::testing {
namespace {

using bench::SceneKind;

bench::ChildScene FieldScene(int threads, int aa) {
  bench::ChildScene scene;
  scene.build = [threads, aa] {
    const bench::SceneSize size =
        threads > 1 ? bench::SceneSize{960, 540, aa, 1.0} : bench::SceneSize{480, 270, aa, 1.0};
    if (!bench::BuildScene(SceneKind::kField, size)) return false;
    bench::SetOutput(bench::TimingDisplayDriver("bench_display"));
    return true;
  };
  return scene;
}

void BM_FieldSampleCost(benchmark::State& state) {
  const int threads = int(state.range(0));
  bench::MeasureSampleCost(state, threads, [threads](int aa) { return FieldScene(threads, aa); });
}
BENCHMARK(BM_FieldSampleCost)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The rays of a render, as its shading points made them.
struct RecordedRays {
  std::mutex lock;
  std::vector<IsectRay> camera, shadow, diffuse;
  const KtNode* sun = nullptr;
  KtVector to_sun = {0, 0, 0};
};
RecordedRays* g_recorded = nullptr;

IsectRay Recorded(const KtRay& ray, bool shadow) {
  IsectRay r;
  r.origin = ray.origin;
  r.dir = ray.dir;
  r.mindist = float(ray.mindist);
  r.type = ray.type;
  r.shadow_from_point = shadow;
  ComputeReciprocals(&r);
  return r;
}

// A cosine-weighted direction about n.
KtVector CosineDirection(const KtVector& n, float u1, float u2) {
  const KtVector a = std::fabs(n.x) > 0.5f ? KtVector{0, 1, 0} : KtVector{1, 0, 0};
  KtVector t = {a.y * n.z - a.z * n.y, a.z * n.x - a.x * n.z, a.x * n.y - a.y * n.x};
  const float tl = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
  t = {t.x / tl, t.y / tl, t.z / tl};
  const KtVector b = {n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x};
  const float r = std::sqrt(u1), phi = 2 * bench::scene_detail::kPi * u2, z = std::sqrt(1 - u1);
  const float x = r * std::cos(phi), y = r * std::sin(phi);
  return {x * t.x + y * b.x + z * n.x, x * t.y + y * b.y + z * n.y, x * t.z + y * b.z + z * n.z};
}

// At every camera hit: the camera ray, a shadow ray toward the sun and one toward a direction
// of the sky (as the light loop makes them), and a diffuse ray, each direction drawn from the
// cosine about the facing normal.
void RecordRays(KtNode*, KtShaderGlobals* sg) {
  sg->out.RGB = {0.5f, 0.5f, 0.5f};
  if (sg->depth != 0 || !g_recorded) return;
  std::mt19937 rng(sg->pixel_y * 65536u + sg->pixel_x * 64u + sg->sample_index);
  std::uniform_real_distribution<float> uni(0, 1);
  KtRay camera{};
  camera.origin = sg->ray_origin;
  camera.dir = sg->ray_dir;
  camera.type = KI_RAY_CAMERA;
  KtRay sun, sky, diffuse;
  MakeShadowRay(&sun, &g_recorded->to_sun, const_cast<KtNode*>(g_recorded->sun), sg, 1e5);
  const KtVector sky_dir = CosineDirection(sg->normal_facing, uni(rng), uni(rng));
  MakeShadowRay(&sky, &sky_dir, nullptr, sg, 1e5);
  const KtVector bounce = CosineDirection(sg->normal_facing, uni(rng), uni(rng));
  KiMakeRay(&diffuse, KI_RAY_DIFFUSE, &sg->point, &bounce, 1e30, sg);
  std::lock_guard<std::mutex> hold(g_recorded->lock);
  g_recorded->camera.push_back(Recorded(camera, false));
  g_recorded->shadow.push_back(Recorded(sun, true));
  g_recorded->shadow.push_back(Recorded(sky, true));
  g_recorded->diffuse.push_back(Recorded(diffuse, false));
}

void NoParams(KtList*, KtMetaDataStore*) {}
const KtCommonMethods kRecorderCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kRecorderShader = {RecordRays};
const KtNodeMethods kRecorderMethods = {&kRecorderCommon, &kRecorderShader};

// Renders the field at 480 x 270, one sample a pixel, with every surface recording its rays.
void RecordFieldRays(RecordedRays* rays) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "field_ray_recorder", nullptr, &kRecorderMethods, nullptr);
  bench::BuildScene(SceneKind::kField, {480, 270, 1, 1.0});
  KtNode* recorder = KiNode("field_ray_recorder");
  for (const char* shape : {"field_torus", "field_ground"})
    KiNodeSetPtr(KiNodeLookUpByName(shape), "shader", recorder);
  const KtVector d = bench::scene_detail::kFieldSunDirection;
  const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  rays->to_sun = {-d.x / len, -d.y / len, -d.z / len};
  rays->sun = KiNodeLookUpByName("field_sun");
  bench::SetOutput(bench::TimingDisplayDriver("bench_display"));
  KiNodeSetInt(KiUniverseGetOptions(), "threads", 1);  // the rays in one order from run to run
  g_recorded = rays;
  KiRender(KI_RENDER_MODE_IMAGE);
  g_recorded = nullptr;
}

// Traces each ray through the scene root with a fresh single-entry list; the number of rays
// that hit (closest hits) or that are blocked (shadow rays).
uint64_t TraceThroughRoot(std::span<const IsectRay> rays, MemPool* pool) {
  KtNode* root = TheUniverse()->root;
  KtShapeData* data = ShapeDataOf(root);
  ThreadStats* stats = GetThreadStats();
  uint64_t hits = 0;
  for (const IsectRay& r : rays) {
    MemPoolScope scope(pool);
    HitList* list = HitListCreate(pool, 1, 1e30f, false);
    IsectRay ray = r;
    ray.stats = stats;
    ObjectRef obj{root, nullptr, 0, 0, pool};
    IntersectListMember(&obj, data, &ray, list);
    hits += list->count != 0;
  }
  return hits;
}

#if KI_BENCH_EMBREE
// The field in the outside tracer: the torus in a scene of its own, instanced by the top
// scene at every placement beside the ground's two triangles.
std::unique_ptr<OutsideScene> OutsideField(const bench::scene_detail::FieldLayout& f) {
  auto outside = std::make_unique<OutsideScene>(1);
  RTCDevice device = outside->device();
  RTCScene torus = rtcNewScene(device);
  rtcSetSceneFlags(torus, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_COMPACT);
  std::vector<uint32_t> tris;
  const bench::scene_detail::Mesh& m = f.torus;
  size_t at = 0;
  for (uint32_t n : m.nsides) {
    for (uint32_t k = 1; k + 1 < n; ++k)
      tris.insert(tris.end(), {m.vidxs[at], m.vidxs[at + k], m.vidxs[at + k + 1]});
    at += n;
  }
  AttachTriangles(device, torus, m.points, tris);
  rtcCommitScene(torus);
  for (const auto& p : f.placements) {
    RTCGeometry inst = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(inst, torus);
    // Row-vector matrices stored by rows are the column-major form of the tracer's.
    rtcSetGeometryTransform(inst, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, &p.m[0][0]);
    outside->attach(inst);
  }
  rtcReleaseScene(torus);  // the instances hold it
  const float g = f.ground;
  const KtPoint ground[4] = {{-g, 0, -g}, {-g, 0, g}, {g, 0, g}, {g, 0, -g}};
  const uint32_t halves[6] = {0, 1, 2, 0, 2, 3};
  outside->attachTriangles(ground, halves);
  outside->commit();
  return outside;
}
#endif

void ReportKind(benchmark::State& state, const std::string& kind, const SideBySide& t, size_t rays) {
  state.counters[kind + "rays"] = double(rays);
  state.counters[kind + "mrays_per_s"] = double(rays) / t.ours * 1e-6;
  state.counters[kind + "hits"] = double(t.our_hits);
  if (t.theirs <= 0) return;
  state.counters[kind + "outside_mrays_per_s"] = double(rays) / t.theirs * 1e-6;
  state.counters[kind + "outside_hits"] = double(t.their_hits);
  state.counters[kind + "time_ratio"] = t.ours / t.theirs;
}

void BM_FieldRays(benchmark::State& state) {
  for (auto _ : state) {
    RecordedRays rays;
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    RecordFieldRays(&rays);
#if KI_BENCH_EMBREE
    const std::unique_ptr<OutsideScene> other = OutsideField(bench::scene_detail::MakeFieldLayout(1.0));
#else
    const std::unique_ptr<OutsideScene> other;
#endif
    MemPool* pool = MemPoolCreate(1 << 16);
    const auto ours = [pool](std::span<const IsectRay> part) { return TraceThroughRoot(part, pool); };
    SideBySide camera, diffuse, shadow;
    shadow.occlusion = true;
    camera.trace(rays.camera, 1 << 14, ours, other.get());
    diffuse.trace(rays.diffuse, 1 << 14, ours, other.get());
    shadow.trace(rays.shadow, 1 << 14, ours, other.get());
    MemPoolDestroy(pool);
    KiEnd();
    ReportKind(state, "camera_", camera, rays.camera.size());
    ReportKind(state, "diffuse_", diffuse, rays.diffuse.size());
    ReportKind(state, "shadow_", shadow, rays.shadow.size());
  }
}
BENCHMARK(BM_FieldRays)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kivrel::testing
