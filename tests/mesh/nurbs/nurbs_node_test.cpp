// "nurbs" nodes through the node interface: the refusals of their description, and their
// change into polymeshes with the grid, normals, uvs and user data of the surface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/stats.h"
#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

// Builds small surfaces whose shape is known in closed form, initialises them, and checks the
// node's type, the captured log and the arrays it then holds. MakeNurbs gives a valid node, a test
// alters it, and InitializeNode either refuses it or turns that same node into a polymesh, so one
// pointer serves before and after. MeshOf then gives a view of the resulting arrays. Changes have
// to come before InitializeNode, and cases that count messages call Forget first because the log
// gathers across a loop.
KtArray* Floats(const std::vector<float>& f, uint8_t keys = 1) {
  return KiArrayConvert(uint32_t(f.size() / keys), keys, KI_TYPE_FLOAT, f.data());
}

// A degree-2 patch of 3 x 3 control points: x = 0, 0.5, 1 along u, y likewise along v, and
// z of each column as given (0, 0, 1 is the surface z = x^2).
std::vector<float> Net(const float (&z)[3], float z_offset = 0) {
  std::vector<float> cvs;
  // The u index runs fastest, so point (i, j) starts at float 3 * (3 * j + i).
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) cvs.insert(cvs.end(), {0.5f * i, 0.5f * j, z[i] + z_offset});
  return cvs;
}

// A direction has knots - degree - 1 control points: 6 - 2 - 1 = 3, which matches one side of Net.
// The same relation ties the knots to the net in the other cases.
const std::vector<float> kClamped2 = {0, 0, 0, 1, 1, 1};

KtNode* MakeNurbs(const char* name, const std::vector<float>& cvs, uint8_t keys = 1, int degree = 2,
                  const std::vector<float>& knots = kClamped2) {
  KtNode* n = KiNode("nurbs");
  KiNodeSetStr(n, "name", name);
  KiNodeSetInt(n, "degree_u", degree);
  KiNodeSetInt(n, "degree_v", degree);
  KiNodeSetArray(n, "knots_u", Floats(knots));
  KiNodeSetArray(n, "knots_v", Floats(knots));
  // Floats divides the number of floats by the keys, so cvs holds the whole net of one key after
  // another. A 3 x 3 net of x, y, z is 27 elements per key.
  KiNodeSetArray(n, "cvs", Floats(cvs, keys));
  return n;
}

bool IsType(const KtNode* node, const char* type) {
  return std::strcmp(KiNodeEntryGetName(KiNodeGetNodeEntry(node)), type) == 0;
}

// Meshes keep their arrays as given, so that the tests read back what the surface became.
class NurbsNode : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  }
};

TEST_F(NurbsNode, RefusedDescriptionsStayNurbsNodes) {
  const char* kTess =
      "[nurbs] patch: invalid tesselate_u and/or tesselate_v parameter (expected between 1 and 100 "
      "inclusive)";
  // One message covers several refusals of the u knots: decreasing values, an empty range, values
  // that are not finite, and too few control points. For the last, 6 knots at degree 3 leave 6 - 3
  // - 1 = 2 points where 4 are needed.
  const char* kBadU = "[nurbs] patch: bad u knots vector -- nonincreasing";
  const struct {
    const char* what;
    std::function<void(KtNode*)> change;
    int severity;
    const char* message;
  } kCases[] = {
      {"no knots", [](KtNode* n) { KiNodeResetParameter(n, "knots_u"); }, KI_SEVERITY_WARNING,
       "[nurbs] patch: empty nurbs node"},
      {"degree 0", [](KtNode* n) { KiNodeSetInt(n, "degree_v", 0); }, KI_SEVERITY_ERROR,
       "[nurbs] patch: bad degree_u or degree_v specified (expected between 1 and 9 inclusive)"},
      {"degree 10", [](KtNode* n) { KiNodeSetInt(n, "degree_u", 10); }, KI_SEVERITY_ERROR,
       "[nurbs] patch: bad degree_u or degree_v specified (expected between 1 and 9 inclusive)"},
      {"tessellation 0", [](KtNode* n) { KiNodeSetInt(n, "tesselate_u", 0); }, KI_SEVERITY_ERROR, kTess},
      {"tessellation 101", [](KtNode* n) { KiNodeSetInt(n, "tesselate_v", 101); }, KI_SEVERITY_ERROR, kTess},
      {"decreasing u knots",
       [](KtNode* n) {
         KiNodeSetArray(n, "knots_u", Floats({0, 0, 0, 1, 0.5f, 1}));
       },
       KI_SEVERITY_ERROR, kBadU},
      {"decreasing v knots",
       [](KtNode* n) {
         KiNodeSetArray(n, "knots_v", Floats({0, 0, 1, 0, 1, 1}));
       },
       KI_SEVERITY_ERROR, "[nurbs] patch: bad v knots vector -- nonincreasing"},
      {"too few control points for the degree", [](KtNode* n) { KiNodeSetInt(n, "degree_u", 3); },
       KI_SEVERITY_ERROR, kBadU},
      {"empty parameter range",
       [](KtNode* n) {
         // These knots do not decrease, but the range runs from knot 2 to knot 3, both 1, and has
         // no length.
         KiNodeSetArray(n, "knots_u", Floats({1, 1, 1, 1, 1, 1}));
       },
       KI_SEVERITY_ERROR, kBadU},
      // The setter refuses non-finite floats; a host can still write them into the array.
      {"NaN knot", [](KtNode* n) { static_cast<float*>(KiNodeGetArray(n, "knots_u")->data)[3] = NAN; },
       KI_SEVERITY_ERROR, kBadU},
      {"infinite knot",
       [](KtNode* n) { static_cast<float*>(KiNodeGetArray(n, "knots_u")->data)[5] = INFINITY; },
       KI_SEVERITY_ERROR, kBadU},
      {"wrong control point count",
       [](KtNode* n) { KiNodeSetArray(n, "cvs", Floats(std::vector<float>(30, 0))); }, KI_SEVERITY_ERROR,
       "[nurbs] patch: incorrect #cvs, expecting numU:3, numV:3,i numKeys:1"},
      // 380 x 380 points at 100 vertices each: the positions would not fit 32-bit counts.
      {"grid too large to index",
       [](KtNode* n) {
         // 3 + 378 + 2 = 383 knots make 383 - 2 - 1 = 380 control points a side, and cvs below has
         // the matching size, so the size of the grid alone is at fault. 38000 x 38000 vertices of
         // 3 floats are 4,332,000,000, just above the 32-bit limit of 4,294,967,296.
         std::vector<float> knots = {0, 0, 0};
         for (int k = 1; k <= 378; ++k) knots.push_back(float(std::min(k, 378)));
         knots.insert(knots.end(), {378, 378});
         KiNodeSetArray(n, "knots_u", Floats(knots));
         KiNodeSetArray(n, "knots_v", Floats(knots));
         KiNodeSetArray(n, "cvs", KiArrayAllocate(3 * 380 * 380, 1, KI_TYPE_FLOAT));
         KiNodeSetInt(n, "tesselate_u", 100);
         KiNodeSetInt(n, "tesselate_v", 100);
       },
       KI_SEVERITY_ERROR, kTess},
  };
  for (const auto& c : kCases) {
    KtNode* n = MakeNurbs("patch", Net({0, 0, 1}));
    c.change(n);
    // Drops what was logged so far, so that the count of exactly one message refers to
    // InitializeNode alone.
    Forget();
    InitializeNode(n);
    EXPECT_EQ(Logged(c.severity, c.message), 1) << c.what;
    EXPECT_TRUE(IsType(n, "nurbs")) << c.what;
    KiNodeDestroy(n);
  }
}

// The polymesh a node became, as its parameters hold it; null unless it is an initialised
// polymesh.
struct MeshView {
  // Vertices and normals are counted for one key. Later keys follow in the same array, so vertex v
  // of key 1 is vlist[vertices + v].
  uint32_t vertices, keys, faces, normals;
  // These point into the node's own arrays and must not be used once the node is destroyed or its
  // arrays are replaced. Without normals, nlist is null and normals is 0.
  const KtPoint* vlist;
  const KtVector* nlist;
  const KtPoint2* uvlist;
  const uint32_t *vidxs, *nidxs, *uvidxs, *nsides;
};

// Null if the parameter has no array. The element type is not checked, so T has to match what the
// parameter holds.
template <class T>
const T* Data(const KtNode* n, const char* name) {
  const KtArray* a = KiNodeGetArray(n, name);
  return a ? static_cast<const T*>(a->data) : nullptr;
}

std::optional<MeshView> MeshOf(const KtNode* n) {
  // The type name alone is not enough: PolyMeshOf has to return a mesh as well. Missing positions
  // or face sizes also give no view, while normals may be absent.
  if (!IsType(n, "polymesh") || !PolyMeshOf(n)) return std::nullopt;
  const KtArray* vlist = KiNodeGetArray(n, "vlist");
  const KtArray* nlist = KiNodeGetArray(n, "nlist");
  const KtArray* nsides = KiNodeGetArray(n, "nsides");
  if (!vlist || !nsides) return std::nullopt;
  return MeshView{vlist->nelements,
                  vlist->nkeys,
                  nsides->nelements,
                  nlist ? nlist->nelements : 0,
                  Data<KtPoint>(n, "vlist"),
                  Data<KtVector>(n, "nlist"),
                  Data<KtPoint2>(n, "uvlist"),
                  Data<uint32_t>(n, "vidxs"),
                  Data<uint32_t>(n, "nidxs"),
                  Data<uint32_t>(n, "uvidxs"),
                  Data<uint32_t>(n, "nsides")};
}

TEST_F(NurbsNode, ParabolaBecomesAGridOfQuads) {
  KtNode* n = MakeNurbs("patch", Net({0, 0, 1}));  // z = x^2
  KiNodeSetBool(n, "smoothing", true);
  InitializeNode(n);
  const std::optional<MeshView> m = MeshOf(n);
  ASSERT_TRUE(m.has_value());
  // 3 control points at the default of 5 steps each give 15 vertices a side, with 14 quads between
  // them.
  ASSERT_EQ(m->vertices, 15u * 15u);
  ASSERT_EQ(m->faces, 14u * 14u);
  ASSERT_EQ(m->normals, 15u * 15u);
  EXPECT_TRUE(KiNodeGetBool(n, "smoothing"));
  for (uint32_t v = 0; v < m->vertices; ++v) {
    const KtPoint p = m->vlist[v];
    // Vertices run along u first, so v % 15 is the column: vertex 16 is column 1 of row 1, at x =
    // 1/14.
    EXPECT_NEAR(p.x, (v % 15) / 14.0, 1e-6);
    EXPECT_NEAR(p.z, p.x * p.x, 1e-6) << v;
    EXPECT_NEAR(m->uvlist[v].x, (v % 15) / 14.0, 1e-6);
    const KtVector nv = m->nlist[v];
    // The slope is 2x, so the unit normal is (-2x, 0, 1) / sqrt(1 + 4x^2); at x = 0.5 that is
    // about (-0.707, 0, 0.707).
    const float len = std::sqrt(1 + 4 * p.x * p.x);
    EXPECT_NEAR(nv.x, -2 * p.x / len, 1e-5) << v;
    EXPECT_NEAR(nv.z, 1 / len, 1e-5) << v;
  }
  // Quads go column by column: face 1 is column 0, row 1.
  const uint32_t corners[] = {15, 16, 31, 30};
  // Offset 4 skips the corners of face 0. Row 1 starts at vertex 15 and row 2 at 30, and the three
  // index lists agree because positions, normals and uvs share one grid.
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(m->vidxs[4 + c], corners[c]);
    EXPECT_EQ(m->nidxs[4 + c], corners[c]);
    EXPECT_EQ(m->uvidxs[4 + c], corners[c]);
  }
  const ThreadStats* stats = GetThreadStats();
  EXPECT_EQ(stats->nurbs_surfaces, 1u);
  EXPECT_EQ(stats->nurbs_cvs, 9u);
  EXPECT_EQ(stats->nurbs_min_cvs, 9u);
  EXPECT_EQ(stats->nurbs_not_converted, 0u);
  EXPECT_NE(PolymeshNodeDataOf(n)->polymesh_flags & polymesh_flags::kFromNurbs, 0);
}

TEST_F(NurbsNode, NormalsGoToTheMeshOnlyWhenSmoothed) {
  const struct {
    bool smoothing, ignore_smoothing, normals;
  } kCases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const auto& c : kCases) {
    KiNodeSetBool(KiUniverseGetOptions(), "ignore_smoothing", c.ignore_smoothing);
    KtNode* n = MakeNurbs("patch", Net({0, 0, 1}));
    KiNodeSetBool(n, "smoothing", c.smoothing);
    InitializeNode(n);
    const std::optional<MeshView> m = MeshOf(n);
    ASSERT_TRUE(m.has_value());
    // Where smoothing is ignored, the node's own flag must also end up off, although it was set
    // before the conversion.
    EXPECT_EQ(KiNodeGetBool(n, "smoothing"), c.normals);
    EXPECT_EQ(m->normals, c.normals ? 225u : 0u);
    EXPECT_EQ(m->nidxs != nullptr, c.normals);
    ASSERT_NE(m->uvidxs, nullptr);
    KiNodeDestroy(n);
  }
}

// A flat degree-3 net of 4 x 4 points in z = 0, straight-edged, with one point of choice raised.
std::vector<float> FlatNet(float raise = 0) {
  // Raising the inner point (1, 2) takes the net out of its plane and leaves the four border lines
  // straight.
  std::vector<float> cvs;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) cvs.insert(cvs.end(), {float(i), float(j), i == 1 && j == 2 ? raise : 0});
  return cvs;
}

// A side normally gets control points times steps: 4 * 5 = 20. Flat nets drop to 2 x 2 unless they
// are displaced or have two keys, and a 2 x 2 net of degree 1 stays 2 x 2 even when bent. One step
// on 3 points gives 5 rather than 3, so there is a lower limit.
TEST_F(NurbsNode, ResolutionOfTheGrid) {
  const std::vector<float> kClamped3 = {0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<float> kLinear3 = {0, 0, 0.5f, 1, 1};
  const struct {
    const char* what;
    int degree;
    std::vector<float> knots, cvs;
    uint8_t keys;
    bool displaced, ignore_displacement;
    int tesselate_u;
    uint32_t ru, rv;
  } kCases[] = {
      {"degree 1, bent 2 x 2 net",
       1,
       {0, 0, 1, 1},
       {0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0},
       1,
       false,
       false,
       5,
       2,
       2},
      {"degree 1, bent 3 x 3 net", 1, kLinear3, Net({0, 1, 0}), 1, false, false, 5, 15, 15},
      {"degree 1, flat 3 x 3 net", 1, kLinear3, Net({0, 0, 0}), 1, false, false, 5, 2, 2},
      {"degree 3, flat net", 3, kClamped3, FlatNet(), 1, false, false, 5, 2, 2},
      {"degree 3, raised point", 3, kClamped3, FlatNet(0.5f), 1, false, false, 5, 20, 20},
      {"degree 3, flat and displaced", 3, kClamped3, FlatNet(), 1, true, false, 5, 20, 20},
      {"degree 3, flat, displacement ignored", 3, kClamped3, FlatNet(), 1, true, true, 5, 2, 2},
      {"degree 3, flat, two keys", 3, kClamped3,
       [] {
         std::vector<float> two = FlatNet(), up = FlatNet();
         // Starts at the first z and steps by one point, which lifts the second key as a whole;
         // both keys are flat, yet the grid keeps its full resolution.
         for (size_t c = 2; c < up.size(); c += 3) up[c] = 1;
         two.insert(two.end(), up.begin(), up.end());
         return two;
       }(),
       2, false, false, 5, 20, 20},
      {"degree 2, curved, tesselate_u 1", 2, kClamped2, Net({0, 0, 1}), 1, false, false, 1, 5, 15},
  };
  for (const auto& c : kCases) {
    // Set in every case, because the options node outlives the loop and would carry over the
    // previous value.
    KiNodeSetBool(KiUniverseGetOptions(), "ignore_displacement", c.ignore_displacement);
    KtNode* n = MakeNurbs("patch", c.cvs, c.keys, c.degree, c.knots);
    KiNodeSetInt(n, "tesselate_u", c.tesselate_u);
    if (c.displaced) KiNodeSetPtr(n, "disp_map", KiNode("utility"));
    Forget();
    InitializeNode(n);
    const std::optional<MeshView> m = MeshOf(n);
    ASSERT_TRUE(m.has_value()) << c.what;
    EXPECT_EQ(m->vertices, c.ru * c.rv) << c.what;
    EXPECT_EQ(m->keys, c.keys) << c.what;
    // The vertex count cannot tell 5 x 15 from 15 x 5, but the first step in u can: 1/4 against
    // 1/14.
    EXPECT_FLOAT_EQ(m->uvlist[1].x, 1.0f / float(c.ru - 1)) << c.what;
    char expected[64];
    std::snprintf(expected, sizeof expected, "[nurbs] patch: tessellated - %ux%u", c.ru, c.rv);
    EXPECT_EQ(Logged(KI_SEVERITY_INFO, expected), 1) << c.what;
    KiNodeDestroy(n);
  }
}

TEST_F(NurbsNode, KnotRangeWeightsMotionAndWinding) {
  // u runs over the knots 0 to 3; the points carry a weight of 2 that is divided out.
  const std::vector<float> ku = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3};
  // 6 x 3 points of four floats, with x, y and z already multiplied by the weight: i = 3, j = 1 is
  // stored as (6, 2, 2, 2) and stands for (3, 1, 1).
  std::vector<float> cvs;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 6; ++i) cvs.insert(cvs.end(), {2.0f * i, 2.0f * j, 2.0f * (i % 2), 2});
  std::vector<float> moved = cvs;
  for (size_t c = 0; c < cvs.size(); c += 4) moved[c + 2] += 2;  // one unit up in the second key
  cvs.insert(cvs.end(), moved.begin(), moved.end());
  for (bool ccw : {true, false}) {
    KiNodeSetBool(KiUniverseGetOptions(), "CCW_points", ccw);
    KtNode* n = KiNode("nurbs");
    KiNodeSetInt(n, "degree_u", 3);
    KiNodeSetInt(n, "degree_v", 2);
    KiNodeSetArray(n, "knots_u", Floats(ku));
    KiNodeSetArray(n, "knots_v", Floats(kClamped2));
    KiNodeSetArray(n, "cvs", Floats(cvs, 2));
    KiNodeSetBool(n, "smoothing", true);
    InitializeNode(n);
    const std::optional<MeshView> m = MeshOf(n);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->vertices, 30u * 15u);
    ASSERT_EQ(m->keys, 2);
    // The uvs do not move and need one key; normals follow the positions and have two.
    EXPECT_EQ(KiNodeGetArray(n, "uvlist")->nkeys, 1);
    EXPECT_EQ(KiNodeGetArray(n, "nlist")->nkeys, 2);
    EXPECT_EQ(m->uvlist[0].x, 0.0f);
    // Index 29 ends the first row. Its u is 3, the end of the knot range, so uvs are not rescaled
    // to 0 to 1.
    EXPECT_NEAR(m->uvlist[29].x, 3.0f, 1e-6);
    EXPECT_NEAR(m->uvlist[29 + 30 * 14].y, 1.0f, 1e-6);
    // Row 7 of 0 to 14 is v = 0.5, hence y = 1 below.
    const uint32_t v = 30 * 7 + 15;          // an inner vertex
    EXPECT_NEAR(m->vlist[v].y, 1.0f, 1e-6);  // y = 2 v once divided by w
    EXPECT_NEAR(m->vlist[m->vertices + v].z, m->vlist[v].z + 1, 1e-5);
    // The surface rises and falls along x only: the normal lies in the x-z plane, turned up
    // with "CCW_points" on and down with it off.
    EXPECT_NEAR(m->nlist[v].y, 0, 1e-5);
    EXPECT_EQ(m->nlist[v].z > 0, ccw);
    EXPECT_EQ(m->nlist[m->normals + v].z > 0, ccw);
    KiNodeDestroy(n);
  }
}

TEST_F(NurbsNode, VaryingUserDataFollowsTheSurface) {
  KtNode* n = MakeNurbs("patch", Net({0, 0, 1}));
  std::vector<float> x;
  std::vector<KtRGB> rgb;
  std::vector<KtArray*> pairs;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      // The values repeat the control points' own coordinates, so after blending each vertex
      // should carry its own x and y, and no table of expected numbers is needed.
      x.push_back(0.5f * i);
      rgb.push_back({0.5f * i, 0.5f * j, 1});
      // i and j run from 0 to 2, twice the coordinates, so the blended pair is (2x, 2y). Blending
      // gives fractions, so the integers come back as floats.
      pairs.push_back(KiArray(2, 1, KI_TYPE_INT, i, j));
    }
  std::vector<float> matrices;  // nine times diag(3, 1, 1, 1)
  // Multiples of 5 are the diagonal of a 4 x 4 matrix stored in a row.
  for (int k = 0; k < 9; ++k)
    for (int e = 0; e < 16; ++e) matrices.push_back(e % 5 ? 0.0f : e == 0 ? 3.0f : 1.0f);
  ASSERT_TRUE(KiNodeDeclare(n, "fx", "varying FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(n, "c", "varying RGB"));
  ASSERT_TRUE(KiNodeDeclare(n, "m", "varying MATRIX"));
  ASSERT_TRUE(KiNodeDeclare(n, "ij", "varying ARRAY INT"));
  ASSERT_TRUE(KiNodeDeclare(n, "short", "varying FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(n, "k", "uniform FLOAT"));
  KiNodeSetArray(n, "fx", Floats(x));
  KiNodeSetArray(n, "c", KiArrayConvert(9, 1, KI_TYPE_RGB, rgb.data()));
  KiNodeSetArray(n, "m", KiArrayConvert(9, 1, KI_TYPE_MATRIX, matrices.data()));
  KiNodeSetArray(n, "ij", KiArrayConvert(9, 1, KI_TYPE_ARRAY, pairs.data()));
  KiNodeSetArray(n, "short", Floats({1, 2, 3, 4, 5}));
  // One value for each of the 14 * 14 = 196 quads the surface becomes.
  std::vector<float> faces(196, 2);
  KiNodeSetArray(n, "k", Floats(faces));
  InitializeNode(n);
  const std::optional<MeshView> m = MeshOf(n);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(
      Warnings("patch: varying user-data count wrong! (found 5 expected 9) -- disabling user-data 'short'"),
      1);
  EXPECT_EQ(Warnings("[nurbs] patch: does not allow user-defs of type ARRAY"), 1);
  EXPECT_EQ(KiNodeLookUpUserParameter(n, "short"), nullptr);
  ASSERT_NE(KiNodeLookUpUserParameter(n, "k"), nullptr);  // uniform data meets the mesh's own checks
  const KtArray* fx = KiNodeGetArray(n, "fx");
  const KtArray* c = KiNodeGetArray(n, "c");
  const KtArray* mm = KiNodeGetArray(n, "m");
  const KtArray* ij = KiNodeGetArray(n, "ij");
  ASSERT_TRUE(fx && c && mm && ij);
  ASSERT_EQ(fx->nelements, m->vertices);
  ASSERT_EQ(mm->nelements, m->vertices);
  ASSERT_EQ(ij->type, KI_TYPE_ARRAY);
  for (uint32_t v = 0; v < m->vertices; ++v) {
    const KtPoint p = m->vlist[v];
    EXPECT_NEAR(KiArrayGetFlt(fx, v), p.x, 1e-6) << v;
    const KtRGB col = KiArrayGetRGB(c, v);
    EXPECT_NEAR(col.r, p.x, 1e-6);
    EXPECT_NEAR(col.g, p.y, 1e-6);
    EXPECT_NEAR(col.b, 1, 1e-6);
    KtMatrix got;
    KiArrayGetMtx(mm, v, got);
    EXPECT_NEAR(got[0][0], 3, 1e-5);
    EXPECT_NEAR(got[3][3], 1, 1e-5);
    const KtArray* sub = KiArrayGetArray(ij, v);
    ASSERT_TRUE(sub && sub->type == KI_TYPE_FLOAT && sub->nelements == 2);
    EXPECT_NEAR(KiArrayGetFlt(sub, 0), 2 * p.x, 1e-5);
    EXPECT_NEAR(KiArrayGetFlt(sub, 1), 2 * p.y, 1e-5);
  }
}

TEST_F(NurbsNode, ChannelsBeyondTheEighthAreDisabledWithOneWarning) {
  // At the limit, one beyond it and two beyond it; the last shows that the warning is not repeated
  // for each surplus channel.
  for (int count : {8, 9, 10}) {
    KtNode* n = MakeNurbs("patch", Net({0, 0, 1}));
    for (int k = 0; k < count; ++k) {
      const std::string name = "d" + std::to_string(k);
      ASSERT_TRUE(KiNodeDeclare(n, name.c_str(), "varying FLOAT"));
      // Channel k is k at all nine points, and basis weights sum to one, so the blend is k at any
      // vertex. A mix-up between channels would show at the one vertex read below.
      KiNodeSetArray(n, name.c_str(), Floats(std::vector<float>(9, float(k))));
    }
    Forget();
    InitializeNode(n);
    ASSERT_TRUE(MeshOf(n).has_value());
    const std::string warning =
        "[nurbs] only can deal with 8 channels of user-data (received " + std::to_string(count) + ")";
    EXPECT_EQ(Warnings(warning), count > 8 ? 1 : 0) << count;
    for (int k = 0; k < count; ++k) {
      const std::string name = "d" + std::to_string(k);
      const KtArray* a = KiNodeGetArray(n, name.c_str());
      if (k >= 8) {
        EXPECT_EQ(KiNodeLookUpUserParameter(n, name.c_str()), nullptr) << name;
        continue;
      }
      ASSERT_TRUE(a && a->nelements == 225) << name;
      EXPECT_NEAR(KiArrayGetFlt(a, 100), float(k), 1e-5);
    }
    KiNodeDestroy(n);
  }
}

}  // namespace
}  // namespace kivrel::testing
