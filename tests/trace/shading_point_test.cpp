#include <cstddef>
#include <set>
#include <vector>

#include "accel/hit_list.h"
#include "core/mem_pool.h"
#include "scene/metadata_store.h"
#include "scene/node_queries.h"
#include "scene/node_types.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/light_tree.h"
#include "trace/shading_fixture.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

// "test_plane": the plane z = 0 of object space, its (u, v) twice the hit's; the primitive's
// parity picks its shader.
bool g_flat_u = false;  // dP/du of zero length

void PlaneGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector* ng,
                   KtVector* n, KtVector* dpdu, KtVector* dpdv, uint8_t, float, HitData*) {
  *ng = {0, 0, 2};  // not unit: the set-up normalises
  *n = {0, 0, 1};
  *dpdu = g_flat_u ? KtVector{0, 0, 0} : KtVector{2, 0, 0};
  *dpdv = {0, 1, 0};
}
void PlaneUV(const KtNode*, uint32_t, float* uo, float* vo, float u, float v, HitData* hit_data) {
  *uo = 2 * u;
  *vo = 2 * v;
}
uint32_t ByParity(const KtNode*, uint32_t prim) { return prim % 2; }

const KtShapeMethods kPlaneShape = {PlaneGeometry, nullptr, PlaneUV,  nullptr,
                                    nullptr,       nullptr, ByParity, nullptr};

void PlaneParams(KtList*, KtMetaDataStore* mds) {
  KtParamValue v;
  v.INT = sizeof(KtShapeValueHead);
  MetaDataStoreSet(mds, KtString(), KtString("_struct_size"), KI_TYPE_INT, &v);
  MetaDataStoreSet(mds, KtString(), KtString("_base_struct_size"), KI_TYPE_INT, &v);
}
const KtCommonMethods kPlaneCommon = {PlaneParams, nullptr, nullptr, nullptr};
const KtNodeMethods kPlaneMethods = {&kPlaneCommon, &kPlaneShape};

// "test_facet": the plane, answering the mesh queries with a triangle half a unit above it.
bool FacetCorners(KtShaderGlobals*, int32_t key, float, KtPoint out[3]) {
  out[0] = {0, 0, 0.5f};
  out[1] = {1, 0, 0.5f};
  out[2] = {0, 1, 0.5f};
  return key == -1;
}
const KtShapeMethods kFacetShape = {.shadingGeometry = PlaneGeometry,
                                    .bounds = nullptr,
                                    .uvAtHit = PlaneUV,
                                    .userDataContext = nullptr,
                                    .createAccel = nullptr,
                                    .triangleVertices = FacetCorners};
const KtNodeMethods kFacetMethods = {&kPlaneCommon, &kFacetShape};

// The parent of every object stands ten units along x.
void ShiftParents(const KtNode* node, KtMatrix* m, KtMatrix* inv, float) {
  KiM4Identity(*m);
  KiM4Identity(*inv);
  if (KiNodeIs(node, "list_aggregate")) {
    (*m)[3][0] = 10;
    (*inv)[3][0] = -10;
  }
}

class ShadingPointTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "test_plane", nullptr, &kPlaneMethods, nullptr);
    plane_ = KiNode("test_plane");
    ASSERT_NE(plane_, nullptr);
    g_flat_u = false;
  }
  void TearDown() override {
    TheObjectMatrixHook() = nullptr;
    TheUniverse()->lights.clear();
    ShadingTest::TearDown();
  }

  // A camera ray from (0, 0, 5) down the z axis with a direction of length 2.
  static KtRay DownRay() {
    KtRay ray{};
    ray.type = KI_RAY_CAMERA;
    ray.origin = {0, 0, 5};
    ray.dir = {0, 0, -2};
    ray.maxdist = 1e30;
    return ray;
  }
  HitEntry Hit(float u = 0.25f, float v = 0.125f, uint32_t prim = 0) {
    HitEntry hit{};
    hit.t = 2.5f;
    hit.u = u;
    hit.v = v;
    hit.prim = prim;
    hit.robj.node = plane_;
    return hit;
  }
  KtShaderGlobals Build(const KtRay& ray, HitEntry hit) {
    KtShaderGlobals sg;
    HitBuildShadingPoint(&sg, &ray, &hit, false);
    return sg;
  }

  KtNode* plane_ = nullptr;
};

void ExpectVec(const KtVector& v, float x, float y, float z, const char* what) {
  EXPECT_NEAR(v.x, x, 1e-6) << what;
  EXPECT_NEAR(v.y, y, 1e-6) << what;
  EXPECT_NEAR(v.z, z, 1e-6) << what;
}

TEST_F(ShadingPointTest, AHitGivesPointNormalsAndCoordinates) {
  const KtRay ray = DownRay();
  for (bool invert : {false, true}) {
    KiNodeSetBool(plane_, "invert_normals", invert);
    KtShaderGlobals sg = Build(ray, Hit());
    const float s = invert ? -1 : 1;
    ExpectVec(sg.point, 0, 0, 0, "point");
    ExpectVec(sg.ray_dir, 0, 0, -1, "ray_dir");
    EXPECT_EQ(sg.ray_length, 2.5);
    ExpectVec(sg.geo_normal, 0, 0, s, "geo_normal");
    ExpectVec(sg.normal, 0, 0, s, "normal");
    ExpectVec(sg.normal_unbumped, 0, 0, s, "normal_unbumped");
    ExpectVec(sg.normal_facing, 0, 0, 1, "normal_facing");  // towards the ray either way
    ExpectVec(sg.geo_normal_facing, 0, 0, 1, "geo_normal_facing");
    ExpectVec(sg.dp_du, 2, 0, 0, "dp_du");
    EXPECT_FLOAT_EQ(sg.bary_u, 0.25f);
    EXPECT_FLOAT_EQ(sg.u, 0.5f);
    EXPECT_FLOAT_EQ(sg.v, 0.25f);
    EXPECT_EQ(sg.object, plane_);
    EXPECT_EQ(sg.context_kind, KI_CTX_SURFACE);
    ASSERT_NE(sg.hit_data, nullptr);
    EXPECT_EQ(sg.hit_data->hit_ref.node, plane_);
  }
}

TEST_F(ShadingPointTest, MatricesFollowTheParentChain) {
  TheObjectMatrixHook() = ShiftParents;
  KtNode* parent = KiNode("list_aggregate");
  KtNode* parents[] = {parent};
  HitEntry hit = Hit();
  hit.robj.parents = parents;
  hit.robj.depth = 1;
  hit.robj.capacity = 4;
  KtRay ray = DownRay();
  ray.origin = {10, 0, 5};
  KtShaderGlobals sg;
  HitBuildShadingPoint(&sg, &ray, &hit, false);
  EXPECT_EQ(sg.parent_object, parent);
  ExpectVec(sg.point, 10, 0, 0, "point");
  ExpectVec(sg.object_point, 0, 0, 0, "object_point");
  EXPECT_EQ(hit.robj.capacity, 0u);  // the parent array is shared with the context now
  EXPECT_EQ(sg.hit_data->hit_ref.depth, 1u);
}

TEST_F(ShadingPointTest, ScreenDerivativesMoveOntoTheTangentPlane) {
  KtRay ray = DownRay();
  ray.dOdx = {1, 0, 0};
  ray.dOdy = {0, 1, 0};
  ray.dDdx = {0.1f, 0, 0};
  ray.dDdy = {0, 0, 0.3f};  // along the ray: projected away
  const KtShaderGlobals sg = Build(ray, Hit());
  ExpectVec(sg.dp_dx, 1.25f, 0, 0, "dp_dx");
  ExpectVec(sg.dp_dy, 0, 1, 0, "dp_dy");
  EXPECT_NEAR(sg.footprint_area, 1.25f, 1e-6);
  ExpectVec(sg.ddir_dx, 0.1f, 0, 0, "ddir_dx");
}

TEST_F(ShadingPointTest, MeshHitCoordinatesAreClampedIntoTheTriangle) {
  KtShapeData data{};
  data.kind = KI_SHAPE_POLYMESH;
  KiNodeSetLocalData(plane_, &data);
  const struct {
    float u, v, cu, cv;
  } kCases[] = {{0.8f, 0.6f, 0.6f, 0.4f},
                {-0.2f, 0.5f, 0, 0.5f},
                {0.1f, 1.5f, 0, 1},
                {3, 0.5f, 1, 0},
                {0.2f, 0.3f, 0.2f, 0.3f}};
  for (const auto& c : kCases) {
    HitEntry hit = Hit(c.u, c.v);
    KtShaderGlobals sg;
    const KtRay ray = DownRay();
    HitBuildShadingPoint(&sg, &ray, &hit, false);
    EXPECT_NEAR(hit.u, c.cu, 1e-6) << c.u << " " << c.v;
    EXPECT_NEAR(hit.v, c.cv, 1e-6) << c.u << " " << c.v;
    EXPECT_NEAR(sg.bary_u, c.cu, 1e-6);
  }
  KiNodeSetLocalData(plane_, nullptr);
}

// Camera hits on a mesh are moved along the ray onto the plane of the hit triangle; hits of
// other rays keep the point of the hit distance.
TEST_F(ShadingPointTest, CameraHitsOnAMeshLieOnTheirTrianglePlane) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "test_facet", nullptr, &kFacetMethods, nullptr);
  KtNode* facet = KiNode("test_facet");
  KtShapeData data{};
  data.kind = KI_SHAPE_POLYMESH;
  KiNodeSetLocalData(facet, &data);
  const struct {
    uint16_t type;
    KtVector dir;
    float t;
    KtPoint point;
  } kCases[] = {
      {KI_RAY_CAMERA, {0, 0, -2}, 2.5f, {0, 0, 0.5f}},
      {KI_RAY_CAMERA, {1, 0, -1}, 5, {4.5f, 0, 0.5f}},  // back along the slanted ray
      {KI_RAY_DIFFUSE, {0, 0, -2}, 2.5f, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtRay ray = DownRay();
    ray.type = c.type;
    ray.dir = c.dir;
    HitEntry hit = Hit();
    hit.robj.node = facet;
    hit.t = c.t;
    const KtShaderGlobals sg = Build(ray, hit);
    ExpectVec(sg.point, c.point.x, c.point.y, c.point.z, "point");
  }
  KiNodeSetLocalData(facet, nullptr);
}

// Lights whose reach is a box, of a type with nothing but the light head.
struct TestLight {
  KtNode* node = nullptr;
  TestLight(float min_x, float max_x) {
    if (!KiNodeEntryLookUp("box_light"))
      InstallNodeEntry(KI_NODE_LIGHT, KI_TYPE_NONE, "box_light", nullptr, MethodsOf<LightHeadOnly>(),
                       KI_VERSION);
    node = KiNode("box_light");
    if (LightData* data = MutableLightDataOf(node)) data->influence_box = {{min_x, -1, -1}, {max_x, 1, 1}};
  }
};

TEST_F(ShadingPointTest, LightListsDropLightsThatCannotReachThePoint) {
  TestLight near(-1, 1), far(5, 6), edge(0, 2);  // the point (0, 0, 0) lies on edge's bound
  const KtRay ray = DownRay();
  TheUniverse()->lights = {near.node, far.node, edge.node};
  KtShaderGlobals sg = Build(ray, Hit());
  ASSERT_EQ(sg.light_count, 2);
  EXPECT_EQ(sg.lights[0], near.node);
  EXPECT_EQ(sg.lights[1], edge.node);
  TheUniverse()->lights = {edge.node, near.node};  // every light reaches: the order stays
  sg = Build(ray, Hit());
  ASSERT_EQ(sg.light_count, 2);
  EXPECT_EQ(sg.lights[0], edge.node);
  EXPECT_EQ(sg.lights[1], near.node);
  TheUniverse()->lights = {far.node};  // a single light is not filtered
  sg = Build(ray, Hit());
  EXPECT_EQ(sg.light_count, 1);

  KiNodeSetBool(plane_, "use_light_group", true);
  KiNodeSetArray(plane_, "light_group", KiArray(2, 1, KI_TYPE_NODE, far.node, near.node));
  sg = Build(ray, Hit());
  ASSERT_EQ(sg.light_count, 1);
  EXPECT_EQ(sg.lights[0], near.node);

  KtRay shadow = ray;
  shadow.type = KI_RAY_SHADOW;
  sg = Build(shadow, Hit());
  EXPECT_EQ(sg.lights, nullptr);
  EXPECT_EQ(sg.light_count, 0);
}

// With a light tree the point's list comes from the tree: the lights whose boxes hold it, also
// a single one; a light group still takes precedence.
TEST_F(ShadingPointTest, LightTreesGiveTheLightsThatReachThePoint) {
  std::vector<KtNode*> lights;
  for (int i = 0; i < 60; ++i) lights.push_back(TestLight(float(i) - 0.5f, float(i) + 0.5f).node);
  TestLight everywhere(-1e30f, 1e30f);
  MutableLightDataOf(everywhere.node)->influence_box = {{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}};
  lights.push_back(everywhere.node);
  TheUniverse()->lights = lights;
  LightTree tree;
  MemPool* scratch = MemPoolCreate(1024);
  KtBBox box;
  tree.root = BuildLightTree(tree, lights.data(), int32_t(lights.size()), scratch, 0, &box);
  MemPoolDestroy(scratch);
  TheUniverse()->light_tree = &tree;
  // Making the lights marked any earlier tree stale; this one is built over all of them.
  TheUniverse()->light_tree_stale.store(false);

  KtRay ray = DownRay();
  ray.origin.x = 10;  // to the point (10, 0, 0), inside the box of light 10 alone
  KtShaderGlobals sg = Build(ray, Hit());
  ASSERT_EQ(sg.light_count, 2);
  EXPECT_EQ(std::vector<KtNode*>(sg.lights, sg.lights + 2),
            (std::vector<KtNode*>{lights[10], everywhere.node}));
  ray.origin.x = 10.5f;  // on the faces of lights 10 and 11
  sg = Build(ray, Hit());
  EXPECT_EQ(sg.light_count, 3);

  // Shading along a ray segment takes the lights whose boxes the segment meets: x from 7.2 to
  // 9.2 crosses the boxes of lights 7, 8 and 9, while the point lies in those of 10 and 11.
  sg.context_kind = KI_CTX_VOLUME;
  sg.ray_origin = {7.2f, 0, 0};
  sg.ray_dir = {1, 0, 0};
  sg.ray_length = 2;
  MemPool* pool = MemPoolCreate(1024);
  ShadingPointLightList(&sg, pool);
  EXPECT_EQ(std::set<KtNode*>(sg.lights, sg.lights + sg.light_count),
            (std::set<KtNode*>{lights[7], lights[8], lights[9], everywhere.node}));
  MemPoolDestroy(pool);

  KiNodeSetBool(plane_, "use_light_group", true);
  KiNodeSetArray(plane_, "light_group", KiArray(1, 1, KI_TYPE_NODE, lights[3]));
  sg = Build(ray, Hit());
  ASSERT_EQ(sg.light_count, 1);
  EXPECT_EQ(sg.lights[0], lights[3]);
  TheUniverse()->light_tree = nullptr;
}

TEST_F(ShadingPointTest, SurfacePointsTakeUVDerivativesFromTheArea) {
  const struct {
    bool flat_u;
    float area, du_dx, dv_dy;
  } kCases[] = {{false, 0, 0, 0}, {false, 4, 1, 2}, {true, 4, 10000, 2}};
  for (const auto& c : kCases) {
    g_flat_u = c.flat_u;
    KtRay ray = DownRay();
    HitEntry hit = Hit();
    KtShaderGlobals sg;
    ShaderGlobalsAtSurfacePoint(&sg, &ray, &hit, c.area);
    EXPECT_NEAR(sg.du_dx, c.du_dx, 1e-5) << c.area << " " << c.flat_u;
    EXPECT_NEAR(sg.dv_dy, c.dv_dy, 1e-5) << c.area << " " << c.flat_u;
    EXPECT_EQ(sg.du_dy, 0);
    EXPECT_EQ(sg.ray_length, 0);
    ExpectVec(sg.ray_dir, 0, 0, -1, "looked at along the normal");
    ExpectVec(sg.ray_origin, 0, 0, 0, "ray_origin");
    EXPECT_EQ(sg.pixel_x, 0u);
  }
}

TEST_F(ShadingPointTest, ShadeHitRunsTheInheritedShaderAndKeepsIt) {
  KtNode* even = Constant("constant_flt", 0.25f, 0, 0);
  KtNode* odd = Constant("constant_rgb", 0.1f, 0.2f, 0.3f);
  KiNodeSetArray(plane_, "shader", KiArray(2, 1, KI_TYPE_NODE, even, odd));
  const KtRay ray = DownRay();
  const struct {
    uint32_t prim;
    KtNode* shader;
    KtRGBA color;
  } kCases[] = {{0, even, {0.25f, 0.25f, 0.25f, 1}}, {3, odd, {0.1f, 0.2f, 0.3f, 1}}};
  for (const auto& c : kCases) {
    KtShaderGlobals sg = Build(ray, Hit(0, 0, c.prim));
    const KtRGBA got = ShadeHit(&sg);
    EXPECT_EQ(sg.shader, c.shader) << c.prim;
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], c.color[i]) << c.prim << " " << i;
  }

  // A shader set on an enclosing node overrides the object's own.
  KtNode* parent = KiNode("list_aggregate");
  KtNode* outer = Constant("constant_rgb", 1, 1, 1);
  KiNodeSetArray(parent, "shader", KiArray(1, 1, KI_TYPE_NODE, outer));
  KtNode* parents[] = {parent};
  HitEntry hit = Hit();
  hit.robj.parents = parents;
  hit.robj.depth = 1;
  KtShaderGlobals sg = Build(ray, hit);
  ShadeHit(&sg);
  EXPECT_EQ(sg.shader, outer);

  KiNodeSetDisabled(even, true);
  sg = Build(ray, Hit());
  ShadeHit(&sg);
  EXPECT_EQ(sg.shader, TheUniverse()->default_shader);
  KiNodeSetDisabled(even, false);

  g_options->ignore_shaders = true;
  sg = Build(ray, Hit());
  ShadeHit(&sg);
  EXPECT_EQ(sg.shader, TheUniverse()->default_shader);
  g_options->ignore_shaders = false;

  KiNodeSetArray(plane_, "shader", KiArray(0, 1, KI_TYPE_NODE));
  sg = Build(ray, Hit());
  ShadeHit(&sg);
  EXPECT_EQ(sg.shader, GetDefaultShader(TheUniverse()));  // the fallback "ki_bad_shader"
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

// Outside the pixel loop, a free-mode render's camera hits seed the thread's samplers from the
// pixel: HashInts3(0, 0, 0) = 0xb003370e by the definition of the hash.
TEST_F(ShadingPointTest, FreeModeCameraHitsSeedTheThread) {
  const struct {
    uint32_t mode;
    uint8_t depth;
    uint32_t seed;
  } kCases[] = {
      {KI_RENDER_MODE_FREE, 0, 0xb003370eu}, {KI_RENDER_MODE_FREE, 1, 5}, {KI_RENDER_MODE_IMAGE, 0, 5}};
  g_options->AA_seed = 0;
  for (const auto& c : kCases) {
    context_->render_mode = c.mode;
    Record().sample_seed = 5;
    KtRay ray = DownRay();
    ray.depth = c.depth;
    KtShaderGlobals sg = Build(ray, Hit());
    ShadeHit(&sg);
    EXPECT_EQ(Record().sample_seed, c.seed) << c.mode << " " << int(c.depth);
  }
}

// A shape's method table starts with its geometry, not with an evaluate method: a shape handed
// to evaluation is not run.
TEST_F(ShadingPointTest, OnlyShadersRun) {
  KtShaderGlobals* sg = Context();
  sg->out.RGB = {1, 2, 3};
  KiShaderEvaluate(plane_, sg);
  KiShaderEvaluate(nullptr, sg);
  KiShaderEvaluate(KiNode("flat"), nullptr);
  EXPECT_FLOAT_EQ(sg->out.RGB.g, 2);
}

}  // namespace
}  // namespace kivrel::testing
