// The tracing services outside the bucket loop, after a free-mode render: the surface hits and
// the volume segments that a ray collects, and the background and probe calls, which must
// leave the thread's tracing pool where they found it. Each test opens its own session inside
// the suite's and ends it; the warnings of the spare begin and end go to the silenced log.
#define KI_TEST_FUNCTION ki_function

#include <cstdint>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/node.h"
#include "ki/ray.h"
#include "ki/session.h"
#include "ki/shader.h"
#include "ki/shader_globals.h"
#include "ki/trace.h"
#include "ki/universe.h"
#include "selftest/suites.h"
#include "trace/trace.h"

namespace kivrel::selftest {
namespace {

// 1e12 in single precision, as every ray of the suite is limited.
constexpr double kMaxDist = 999999995904.0;
constexpr uint32_t kPoolChunk = 524288;
constexpr uint32_t kHitSlots = 5;

// A context as KiShaderGlobals returns it, restored before every ray is made, so that no ray
// inherits what the one before left in it.
class FreshContext {
 public:
  FreshContext() : sg_(KiShaderGlobals()) {
    if (sg_) pristine_ = *sg_;
  }
  ~FreshContext() { KiShaderGlobalsDestroy(sg_); }
  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;

  KtShaderGlobals* reset() {
    if (sg_) *sg_ = pristine_;
    return sg_;
  }
  KtShaderGlobals* get() const { return sg_; }

 private:
  KtShaderGlobals* sg_;
  KtShaderGlobals pristine_{};
};

// Traces one ray into a list of the test's pool, set up as the tracer sets up its own except
// that every hit within the ray's range is kept. Null when the context or the list could not
// be had; the ray is then not traced.
HitList* TraceIntoNewList(FreshContext& context, MemPool* pool, uint32_t type, const KtPoint& origin,
                          const KtVector& dir) {
  KtShaderGlobals* sg = context.reset();
  if (!sg || !pool) return nullptr;
  KtRay ray;
  KiMakeRay(&ray, type, &origin, &dir, kMaxDist, sg);
  HitList* list = HitListCreate(pool, kHitSlots, float(ray.maxdist), true);
  if (!list) return nullptr;
  list->collect_all = 1;
  TraceHitList(&ray, list);
  return list;
}

int HitCount(const HitList* list) { return list ? int(list->count) : -1; }

int VolumeCount(const HitList* list) {
  if (!list) return -1;
  int n = 0;
  for (const VolumeIsection* s = list->volume_list; s; s = s->next) ++n;
  return n;
}

// Two parallel triangles at z = 1 and z = -1 across the z axis; a ray from either side at
// distance 2 from the nearer crosses them at exactly 1 and 3.
KtNode* TwoTriangles() {
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetArray(mesh, "nsides", KiArray(2, 1, KI_TYPE_BYTE, 3, 3));
  KiNodeSetArray(mesh, "vlist",
                 KiArray(18, 1, KI_TYPE_FLOAT, -10.0, -10.0, 1.0, 0.0, 10.0, 1.0, 10.0, -10.0, 1.0, -10.0,
                         -10.0, -1.0, 0.0, 10.0, -1.0, 10.0, -10.0, -1.0));
  KiNodeSetArray(mesh, "vidxs", KiArray(6, 1, KI_TYPE_INT, 0, 1, 2, 3, 4, 5));
  return mesh;
}

KI_SELFTEST(TraceHitListTestFreeCalls) {
  KiBegin();
  TwoTriangles();
  KiRender(KI_RENDER_MODE_FREE);
  MemPool* pool = MemPoolCreate(kPoolChunk);
  FreshContext context;

  const HitList* hit_list_downwards =
      TraceIntoNewList(context, pool, KI_RAY_DIFFUSE, KtPoint{0, 0, 2}, KI_V3_NEGZ);
  const int num_isections_downwards = HitCount(hit_list_downwards);
  const HitList* hit_list_upwards =
      TraceIntoNewList(context, pool, KI_RAY_DIFFUSE, KtPoint{0, 0, -2}, KI_V3_Z);
  const int num_isections_upwards = HitCount(hit_list_upwards);

  KI_ASSERT_INT_EQUALS(2, num_isections_downwards);
  KI_ASSERT_INT_EQUALS(2, num_isections_upwards);
  if (num_isections_downwards == 2 && num_isections_upwards == 2) {
    KI_ASSERT_FLT_EQUALS_AS("1.f", "hit_list_downwards->entries[0].t", 1.f,
                            hit_list_downwards->entries()[0].t, 0);
    KI_ASSERT_FLT_EQUALS_AS("3.f", "hit_list_downwards->entries[1].t", 3.f,
                            hit_list_downwards->entries()[1].t, 0);
    KI_ASSERT_FLT_EQUALS_AS("1.f", "hit_list_upwards->entries[0].t", 1.f, hit_list_upwards->entries()[0].t,
                            0);
    KI_ASSERT_FLT_EQUALS_AS("3.f", "hit_list_upwards->entries[1].t", 3.f, hit_list_upwards->entries()[1].t,
                            0);
  }
  MemPoolDestroy(pool);
  KiEnd();
}

KtNode* FogSphere(float z, float step_size) {
  KtNode* sphere = KiNode("sphere");
  KiNodeSetPnt(sphere, "center", 0, 0, z);
  KiNodeSetFlt(sphere, "step_size", step_size);
  KiNodeSetPtr(sphere, "shader", KiNode("fog"));
  return sphere;
}

// The segments of one volume list, nearer first: where they start and end, whose they are and
// how densely they are sampled.
struct SegmentTexts {
  const char* t0;
  const char* t1;
  const char* node;
  const char* density;
};

struct SegmentCheck {
  SegmentTexts texts;
  const char* t0_text;
  float t0;
  const char* t1_text;
  float t1;
  const char* node_text;
  const KtNode* node;
  const char* density_text;
  float density;
};

constexpr SegmentTexts kDownFirst = {
    "hit_list_downwards->volume_list->t0", "hit_list_downwards->volume_list->t1",
    "hit_list_downwards->volume_list->robj.getNode()", "hit_list_downwards->volume_list->sample_density"};
constexpr SegmentTexts kDownSecond = {"hit_list_downwards->volume_list->next->t0",
                                      "hit_list_downwards->volume_list->next->t1",
                                      "hit_list_downwards->volume_list->next->robj.getNode()",
                                      "hit_list_downwards->volume_list->next->sample_density"};
constexpr SegmentTexts kUpFirst = {"hit_list_upwards->volume_list->t0", "hit_list_upwards->volume_list->t1",
                                   "hit_list_upwards->volume_list->robj.getNode()",
                                   "hit_list_upwards->volume_list->sample_density"};
constexpr SegmentTexts kUpSecond = {"hit_list_upwards->volume_list->next->t0",
                                    "hit_list_upwards->volume_list->next->t1",
                                    "hit_list_upwards->volume_list->next->robj.getNode()",
                                    "hit_list_upwards->volume_list->next->sample_density"};

// Two fog spheres of radius 0.5 on the ray at distances 2 and 6 give [1.5, 2.5] and
// [5.5, 6.5] whichever way the ray runs, each naming its sphere; a camera ray samples them at
// the full density, an indirect diffuse ray at a third of it.
KI_SELFTEST(AddVolumeIsectionTestFreeCalls) {
  KiBegin();
  const float step_size_sphere_1 = 1.0f;
  const float step_size_sphere_2 = 1.0f;
  KtNode* sphere_1 = FogSphere(-2, step_size_sphere_1);
  KtNode* sphere_2 = FogSphere(2, step_size_sphere_2);
  KiRender(KI_RENDER_MODE_FREE);
  MemPool* pool = MemPoolCreate(kPoolChunk);
  FreshContext context;

  const HitList* hit_list_downwards =
      TraceIntoNewList(context, pool, KI_RAY_CAMERA, KtPoint{0, 0, 4}, KI_V3_NEGZ);
  const HitList* hit_list_upwards =
      TraceIntoNewList(context, pool, KI_RAY_DIFFUSE, KtPoint{0, 0, -4}, KI_V3_Z);
  const int num_volume_isections_downwards = VolumeCount(hit_list_downwards);
  const int num_volume_isections_upwards = VolumeCount(hit_list_upwards);

  KI_ASSERT_INT_EQUALS(2, num_volume_isections_downwards);
  KI_ASSERT_INT_EQUALS(2, num_volume_isections_upwards);
  if (num_volume_isections_downwards == 2 && num_volume_isections_upwards == 2) {
    const VolumeIsection* down = hit_list_downwards->volume_list;
    const VolumeIsection* up = hit_list_upwards->volume_list;
    const float third_1 = 1.f / (3.0f * step_size_sphere_1);
    const float third_2 = 1.f / (3.0f * step_size_sphere_2);
    const SegmentCheck checks[] = {
        {kDownFirst, "1.5f", 1.5f, "2.5f", 2.5f, "sphere_2", sphere_2, "1.f / step_size_sphere_2",
         1.f / step_size_sphere_2},
        {kDownSecond, "5.5f", 5.5f, "6.5f", 6.5f, "sphere_1", sphere_1, "1.f / step_size_sphere_1",
         1.f / step_size_sphere_1},
        {kUpFirst, "1.5f", 1.5f, "2.5f", 2.5f, "sphere_1", sphere_1, "1.f / (3.0f * step_size_sphere_1)",
         third_1},
        {kUpSecond, "5.5f", 5.5f, "6.5f", 6.5f, "sphere_2", sphere_2, "1.f / (3.0f * step_size_sphere_2)",
         third_2},
    };
    const VolumeIsection* const segments[] = {down, down->next, up, up->next};
    // The report keeps the order of the positions, the nodes, then the densities.
    for (int i = 0; i < 4; ++i) {
      const SegmentCheck& c = checks[i];
      AssertFltEquals("?", ki_function, c.t0_text, c.texts.t0, c.t0, segments[i]->t0, 0);
      AssertFltEquals("?", ki_function, c.t1_text, c.texts.t1, c.t1, segments[i]->t1, 0);
    }
    for (int i = 0; i < 4; ++i)
      AssertPtrEquals(checks[i].node, segments[i]->robj.getNode(), "?", ki_function, checks[i].node_text,
                      checks[i].texts.node);
    for (int i = 0; i < 4; ++i)
      AssertFltEquals("?", ki_function, checks[i].density_text, checks[i].texts.density, checks[i].density,
                      segments[i]->sample_density, 0);
  }
  MemPoolDestroy(pool);
  KiEnd();
}

// Runs `call` on a ray from the origin along +x between two 8-byte blocks of the thread's
// tracing pool: 1 when the second follows the first directly, so that the call gave back
// everything it took; 0 when the pool or a block could not be had.
template <class Call>
int BlocksApartAround(const Call& call) {
  FreshContext context;
  KtShaderGlobals* sg = context.reset();
  MemPool* pool = sg ? SamplePoolOf(sg->tid) : nullptr;
  if (!pool) return 0;
  MemPoolPushMark(pool);
  auto* one = static_cast<uint64_t*>(MemPoolAlloc(8, pool));
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &KI_V3_ZERO, &KI_V3_X, kMaxDist, sg);
  call(ray, sg);
  auto* two = static_cast<uint64_t*>(MemPoolAlloc(8, pool));
  const int apart = one && two ? int(two - one) : 0;
  MemPoolPopMark(pool);
  return apart;
}

KI_SELFTEST(TraceBackgroundTestFreeCalls) {
  KiBegin();
  KiNodeSetPtr(KiUniverseGetOptions(), "background", KiNode("flat"));
  KiRender(KI_RENDER_MODE_FREE);
  const int apart = BlocksApartAround([](const KtRay& ray, KtShaderGlobals*) {
    KtTraceResult sample;
    KiTraceBackground(&ray, &sample);
  });
  KI_ASSERT_INT_EQUALS_AS("1", "two - one", 1, apart);
  KiEnd();
}

// The ray starts at the centre of the default sphere and probes the inside of its surface.
KI_SELFTEST(TraceProbeTestFreeCalls) {
  KiBegin();
  KiNode("sphere");
  KiRender(KI_RENDER_MODE_FREE);
  const int apart = BlocksApartAround([](const KtRay& ray, KtShaderGlobals* sg) { KiTraceProbe(&ray, sg); });
  KI_ASSERT_INT_EQUALS_AS("1", "two - one", 1, apart);
  KiEnd();
}

}  // namespace

void AddTraceTests(TestSuite* suite) {
  AddTest(suite, TraceHitListTestFreeCalls);
  AddTest(suite, AddVolumeIsectionTestFreeCalls);
  AddTest(suite, TraceBackgroundTestFreeCalls);
  AddTest(suite, TraceProbeTestFreeCalls);
}

}  // namespace kivrel::selftest
