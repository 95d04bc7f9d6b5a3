// Vertex displacement through the public calls: the height of a displaced plane for every output
// type, wedges at a uv seam, the normals a displaced mesh keeps, the failures and their messages,
// an abort halfway, and a shader that traces the mesh it displaces.
#include <cmath>
#include <vector>

#include "core/runtime.h"
#include "core/stats.h"
#include "mesh/displace/displace_fixture.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

TEST_F(DisplaceTest, APlaneMovesByHeightTimesValueLessTheZeroOffset) {
  const struct {
    const char* type;
    KtRGBA value;
    float height, zero_value, expected;
  } kCases[] = {
      {"flat", {0.3f, 0.6f, 0.9f, 1}, 2, 0, 1.2f},
      {"flat", {0.3f, 0.6f, 0.9f, 1}, 2, 0.5f, 0.2f},
      {"disp_rgba", {0.3f, 0.6f, 0.9f, 7}, 2, 0, 1.2f},  // alpha ignored
      {"disp_flt", {1, 0, 0, 0}, 2, 0, 2},
      {"disp_flt", {1, 0, 0, 0}, 2, 0.5f, 1},
      {"disp_flt", {0.5f, 0, 0, 0}, 1, 0.5f, 0},
      {"disp_flt", {1, 0, 0, 0}, 2, 3, 0},   // a zero value above 1 acts as 1
      {"disp_flt", {1, 0, 0, 0}, 2, -1, 2},  // below 0 as 0
      {"disp_vec", {0, 0, 1, 0}, 0, 0, 1},   // a vector ignores height and zero value
      {"disp_vec", {0, 0, 1, 0}, 5, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.type << " height " << c.height << " zero " << c.zero_value);
    Restart();
    KtNode* node =
        Displace(Grid(4), c.type[0] == 'f' ? KiNode("flat") : Const(c.type, c.value), c.height, c.zero_value);
    if (c.type[0] == 'f') {
      KtNode* shader = static_cast<KtNode* const*>(PolymeshNodeDataOf(node)->disp_map->data)[0];
      KiNodeSetRGB(shader, "color", c.value.r, c.value.g, c.value.b);
    }
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    for (const auto& [x, y] : {std::pair{0.13f, 0.27f}, {0.61f, 0.88f}, {0.5f + 1e-3f, 0.5f - 1e-3f}})
      EXPECT_NEAR(HeightAt(x, y), c.expected, 1e-5f);
    EXPECT_EQ(PolyMeshOf(node)->prep_state, kMeshPacked);
    EXPECT_EQ(PolyMeshOf(node)->disp_work, nullptr);
  }
}

TEST_F(DisplaceTest, NothingToMoveRunsNoShaderAndABadTypeIsRefused) {
  Displace(Grid(2), Const("disp_flt", {1, 0, 0, 0}), 0, 0);
  KiNodeSetStr(Displace(Grid(2, true, 2), Const("disp_bool", {1, 0, 0, 0}), 1, 0), "name", "wrong");
  KtNode* none = Grid(2, true, 4);
  KtNode* null_shader = nullptr;
  KiNodeSetArray(none, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &null_shader));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  for (float x : {0.3f, 2.3f, 4.3f}) EXPECT_NEAR(HeightAt(x, 0.4f), 0, 1e-6f) << x;
  EXPECT_EQ(DispRuns().count.load(), 0);
  EXPECT_EQ(Errors("[disp] wrong: can't displace, unsupported return type: BOOL"), 1);
}

TEST_F(DisplaceTest, ASeamVertexMovesByTheMeanOfItsWedges) {
  // Two quads side by side whose shared edge has u = 1 on the left and u = 0 on the right.
  const uint32_t nsides[2] = {4, 4}, vidxs[8] = {0, 1, 4, 3, 1, 2, 5, 4},
                 uvidxs[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const KtPoint p[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
  const KtPoint2 uv[8] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}};
  KtNode* node = KiNode("polymesh");
  KiNodeSetArray(node, "nsides", KiArrayConvert(2, 1, KI_TYPE_UINT, nsides));
  KiNodeSetArray(node, "vidxs", KiArrayConvert(8, 1, KI_TYPE_UINT, vidxs));
  KiNodeSetArray(node, "vlist", KiArrayConvert(6, 1, KI_TYPE_POINT, p));
  KiNodeSetArray(node, "uvidxs", KiArrayConvert(8, 1, KI_TYPE_UINT, uvidxs));
  KiNodeSetArray(node, "uvlist", KiArrayConvert(8, 1, KI_TYPE_POINT2, uv));
  Displace(node, KiNode("disp_u"), 1, 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_FALSE(std::isnan(HeightAt(0.5f, 0.5f)));
  const PolyMesh* mesh = PolyMeshOf(node);
  const float expected[6] = {0, 0.5f, 1, 0, 0.5f, 1};  // u of each vertex, the seam averaged
  for (int v = 0; v < 6; ++v) EXPECT_NEAR(mesh->vlist[v].z, expected[v], 1e-6f) << v;
}

TEST_F(DisplaceTest, AVertexOfHighValenceAndAnUnusedVertexAreHandled) {
  // A fan of 300 triangles: its centre has 300 wedge entries of one uv index.
  const uint32_t n = 300;
  std::vector<KtPoint> p = {{0, 0, 0}};
  std::vector<uint32_t> nsides(n, 3), vidxs;
  for (uint32_t i = 0; i < n; ++i) {
    const float a = 2 * 3.14159265f * float(i) / float(n);
    p.push_back({std::cos(a), std::sin(a), 0});
    vidxs.insert(vidxs.end(), {0, 1 + i, 1 + (i + 1) % n});
  }
  p.push_back({5, 5, 5});  // used by no face
  KtNode* node = KiNode("polymesh");
  KiNodeSetArray(node, "nsides", KiArrayConvert(n, 1, KI_TYPE_UINT, nsides.data()));
  KiNodeSetArray(node, "vidxs", KiArrayConvert(3 * n, 1, KI_TYPE_UINT, vidxs.data()));
  KiNodeSetArray(node, "vlist", KiArrayConvert(uint32_t(p.size()), 1, KI_TYPE_POINT, p.data()));
  Displace(node, Const("disp_flt", {1, 0, 0, 0}), 0.25f, 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_NEAR(HeightAt(0.01f, 0.02f), 0.25f, 1e-5f);
  const PolyMesh* mesh = PolyMeshOf(node);
  EXPECT_EQ(DispRuns().count.load(), int(n + 1));  // once per wedge, not per corner
  EXPECT_EQ(mesh->vlist[n + 1].z, 5.0f);
}

TEST_F(DisplaceTest, NormalsAreDroppedRecomputedOrCarriedAlong) {
  const struct {
    bool smoothing, autobump, normals;
  } kCases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.smoothing << c.autobump);
    Restart();
    KtNode* node = Displace(Grid(4), KiNode("disp_u"), 1, 0);
    KiNodeSetBool(node, "smoothing", c.smoothing);
    KiNodeSetBool(node, "disp_autobump", c.autobump);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_NEAR(HeightAt(0.5f + 1e-3f, 0.3f), 0.5f + 1e-3f, 1e-5f);  // the ramp z = x
    const PolyMesh* mesh = PolyMeshOf(node);
    EXPECT_EQ(mesh->num_normals != 0, c.normals);
    // The ramp's normal, from its faces without normals, carried along or recomputed with them.
    EXPECT_NEAR(hit_->normal.x, -std::sqrt(0.5f), 1e-3f);
    EXPECT_NEAR(hit_->normal.z, std::sqrt(0.5f), 1e-3f);
  }
}

TEST_F(DisplaceTest, ANonFiniteValueLeavesItsVertexAndWarnsOnce) {
  DispRuns().nan_from_x = 1;
  KtNode* node = Displace(Grid(4), Const("disp_flt", {1, 0, 0, 0}), 1, 0);
  KiNodeSetStr(node, "name", "nan");
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_NEAR(HeightAt(0.1f, 0.3f), 1, 1e-5f);
  const PolyMesh* mesh = PolyMeshOf(node);
  for (uint32_t v = 0; v < mesh->num_vertices; ++v)
    EXPECT_EQ(mesh->vlist[v].z, mesh->vlist[v].x > 0.5f ? 0.0f : 1.0f) << v;
  EXPECT_EQ(Warnings("[disp] nan: found NaN/inf when displacing object"), 1);
}

TEST_F(DisplaceTest, AnAbortLeavesTheMeshUndisplacedAndAFreshRayFinishesIt) {
  KtNode* node = Displace(Grid(4), Const("disp_flt", {1, 0, 0, 0}), 1, 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ThreadStats* before = SumAllThreadStats();
  TheRuntime().render->abort_flag.store(1);
  EXPECT_TRUE(std::isnan(HeightAt(0.3f, 0.3f)));
  const PolyMesh* mesh = PolyMeshOf(node);
  EXPECT_LT(mesh->prep_state, kMeshDisplaced);
  EXPECT_EQ(mesh->disp_work, nullptr);
  EXPECT_EQ(mesh->vlist[0].z, 0.0f);
  TheRuntime().render->abort_flag.store(0);
  EXPECT_NEAR(HeightAt(0.3f, 0.3f), 1, 1e-5f);
  EXPECT_EQ(mesh->prep_state, kMeshPacked);
  ThreadStats* after = SumAllThreadStats();
  EXPECT_EQ(after->displaced_meshes - before->displaced_meshes, 1u);
  EXPECT_GT(after->displacement_shader_calls, before->displacement_shader_calls);
  ThreadStats::destroy(before);
  ThreadStats::destroy(after);
}

// Records the texture and position derivatives that the shader sees at the vertex (0.5, 0.5).
struct SeenDerivatives {
  float du_dx = -1, du_dy = -1, dv_dx = -1, dv_dy = -1;
  KtVector dp_dx = {-1, -1, -1}, dp_dy = {-1, -1, -1};
};
SeenDerivatives g_seen;
void DerivsEvaluate(KtNode*, KtShaderGlobals* sg) {
  if (sg->object_point.x == 0.5f && sg->object_point.y == 0.5f)
    g_seen = {sg->du_dx, sg->du_dy, sg->dv_dx, sg->dv_dy, sg->dp_dx, sg->dp_dy};
  sg->out.FLT = 0;
}
const KtShaderMethods kDerivsShader = {DerivsEvaluate};
const KtNodeMethods kDerivsMethods = {&kNoParamsCommon, &kDerivsShader};

TEST_F(DisplaceTest, TextureDerivativesSpanTheUvFootprintAndAreZeroWithoutUvs) {
  for (bool uvs : {true, false}) {
    SCOPED_TRACE(uvs);
    Restart();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "disp_derivs", nullptr, &kDerivsMethods, nullptr);
    KiNodeSetBool(KiUniverseGetOptions(), "enable_displacement_derivs", true);
    Displace(Grid(4, uvs), KiNode("disp_derivs"), 1, 0);
    g_seen = {};
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    HeightAt(0.3f, 0.3f);
    // Half the uv step to the neighbours on either side: 0.125 each way.
    const float d = uvs ? 0.25f : 0;
    EXPECT_NEAR(g_seen.du_dx, d, 1e-6f);
    EXPECT_NEAR(g_seen.dv_dy, d, 1e-6f);
    EXPECT_EQ(g_seen.du_dy, 0);
    EXPECT_EQ(g_seen.dv_dx, 0);
    EXPECT_NEAR(g_seen.dp_dx.x, d, 1e-6f);
    EXPECT_NEAR(g_seen.dp_dx.y, 0, 1e-6f);
    EXPECT_NEAR(g_seen.dp_dy.y, d, 1e-6f);
    EXPECT_NEAR(g_seen.dp_dy.x, 0, 1e-6f);
  }
}

// A displacement shader that looks down at the mesh it displaces: its ray misses that mesh
// instead of waiting for the displacement it is part of.
std::atomic<int> g_probe_hits{0};
void ProbingEvaluate(KtNode*, KtShaderGlobals* sg) {
  KtPoint o = {sg->point.x + 0.01f, sg->point.y + 0.01f, 5};
  KtVector d = {0, 0, -1};
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_DIFFUSE, &o, &d, 1e30, sg);
  KtShaderGlobals* hit = KiShaderGlobals();
  hit->tid = sg->tid;
  g_probe_hits += KiTraceProbe(&ray, hit);
  KiShaderGlobalsDestroy(hit);
  sg->out.FLT = 1;
}
const KtShaderMethods kProbingShader = {ProbingEvaluate};
const KtNodeMethods kProbingMethods = {&kNoParamsCommon, &kProbingShader};

TEST_F(DisplaceTest, AShaderTracingItsOwnMeshSeesNoHitAndTheMeshFinishes) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "disp_probe", nullptr, &kProbingMethods, nullptr);
  g_probe_hits = 0;
  KtNode* node = Displace(Grid(3), KiNode("disp_probe"), 0.5f, 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_NEAR(HeightAt(0.2f, 0.7f), 0.5f, 1e-5f);
  EXPECT_EQ(g_probe_hits.load(), 0);
  EXPECT_EQ(PolyMeshOf(node)->prep_state, kMeshPacked);
}

}  // namespace
}  // namespace kivrel::testing
