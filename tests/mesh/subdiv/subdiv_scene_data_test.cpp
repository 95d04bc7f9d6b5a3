// A subdivided mesh whose scene must stay as given: the node keeps the arrays it was given,
// so a scene written after a render holds the base mesh, while shading reads the refined
// user data exactly as it does when the node's arrays are refined in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"
#include "trace/shading_point.h"
#include "trace/uv_sets.h"

namespace kivrel::testing {
namespace {

constexpr uint32_t kN = 4;  // quads a side of the grid

KtArray* UInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}
KtArray* Floats(const std::vector<float>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_FLOAT, v.data());
}

// A flat grid of side 1 with uvs (x, y), a varying FLOAT x, an indexed FLOAT y and an indexed
// POINT2 uv set (y, x), each indexed one with values of its own order.
struct SceneArrays {
  std::vector<uint32_t> nsides, vidxs, uvidxs, ys_idxs;
  std::vector<KtPoint> points;
  std::vector<KtPoint2> uvs, st;
  std::vector<float> xs, ys;

  SceneArrays() {
    const uint32_t row = kN + 1, count = row * row;
    for (uint32_t j = 0; j <= kN; ++j)
      for (uint32_t i = 0; i <= kN; ++i) {
        const float x = float(i) / kN, y = float(j) / kN;
        points.push_back({x, y, 0});
        uvs.push_back({x, y});
        xs.push_back(x);
      }
    // The indexed values run backwards: value k belongs to vertex count - 1 - k.
    for (uint32_t k = 0; k < count; ++k) {
      const KtPoint& p = points[count - 1 - k];
      ys.push_back(p.y);
      st.push_back({p.y, p.x});
    }
    for (uint32_t j = 0; j < kN; ++j)
      for (uint32_t i = 0; i < kN; ++i) {
        nsides.push_back(4);
        for (uint32_t v : {j * row + i, j * row + i + 1, (j + 1) * row + i + 1, (j + 1) * row + i}) {
          vidxs.push_back(v);
          ys_idxs.push_back(count - 1 - v);
        }
      }
    uvidxs = vidxs;
  }

  KtNode* makeNode() const {
    KtNode* n = KiNode("polymesh");
    KiNodeSetStr(n, "name", "grid");
    KiNodeSetArray(n, "nsides", UInts(nsides));
    KiNodeSetArray(n, "vidxs", UInts(vidxs));
    KiNodeSetArray(n, "vlist", KiArrayConvert(uint32_t(points.size()), 1, KI_TYPE_POINT, points.data()));
    KiNodeSetArray(n, "uvlist", KiArrayConvert(uint32_t(uvs.size()), 1, KI_TYPE_POINT2, uvs.data()));
    KiNodeSetArray(n, "uvidxs", UInts(uvidxs));
    KiNodeSetStr(n, "subdiv_type", "catclark");
    KiNodeSetByte(n, "subdiv_iterations", 2);
    EXPECT_TRUE(KiNodeDeclare(n, "xs", "varying FLOAT"));
    KiNodeSetArray(n, "xs", Floats(xs));
    EXPECT_TRUE(KiNodeDeclare(n, "ys", "indexed FLOAT"));
    KiNodeSetArray(n, "ys", Floats(ys));
    KiNodeSetArray(n, "ysidxs", UInts(ys_idxs));
    EXPECT_TRUE(KiNodeDeclare(n, "st", "indexed POINT2"));
    KiNodeSetArray(n, "st", KiArrayConvert(uint32_t(st.size()), 1, KI_TYPE_POINT2, st.data()));
    KiNodeSetArray(n, "stidxs", UInts(ys_idxs));
    return n;
  }
};

template <class T>
std::vector<T> Elements(const KtArray* a) {
  if (!a || !a->data) return {};
  const T* d = static_cast<const T*>(a->data);
  return std::vector<T>(d, d + a->nelements);
}

// The floats of an array of points or uv pairs, and of the vector it was made from.
std::vector<float> FloatsOf(const KtArray* a, uint32_t per_element) {
  if (!a || !a->data) return {};
  const float* d = static_cast<const float*>(a->data);
  return std::vector<float>(d, d + a->nelements * per_element);
}
template <class T>
std::vector<float> FloatsOf(const std::vector<T>& v) {
  const float* d = reinterpret_cast<const float*>(v.data());
  return std::vector<float>(d, d + v.size() * sizeof(T) / sizeof(float));
}

// The node holds exactly the arrays of the scene as it was given.
void ExpectBaseArrays(const KtNode* n, const SceneArrays& s) {
  EXPECT_EQ(Elements<uint32_t>(KiNodeGetArray(n, "nsides")), s.nsides);
  EXPECT_EQ(Elements<uint32_t>(KiNodeGetArray(n, "vidxs")), s.vidxs);
  EXPECT_EQ(Elements<uint32_t>(KiNodeGetArray(n, "uvidxs")), s.uvidxs);
  EXPECT_EQ(FloatsOf(KiNodeGetArray(n, "vlist"), 3), FloatsOf(s.points));
  EXPECT_EQ(FloatsOf(KiNodeGetArray(n, "uvlist"), 2), FloatsOf(s.uvs));
  EXPECT_EQ(Elements<float>(KiNodeGetArray(n, "xs")), s.xs);
  EXPECT_EQ(Elements<float>(KiNodeGetArray(n, "ys")), s.ys);
  EXPECT_EQ(Elements<uint32_t>(KiNodeGetArray(n, "ysidxs")), s.ys_idxs);
  EXPECT_EQ(FloatsOf(KiNodeGetArray(n, "st"), 2), FloatsOf(s.st));
  EXPECT_EQ(Elements<uint32_t>(KiNodeGetArray(n, "stidxs")), s.ys_idxs);
}

// What shading reads at one point of the grid.
struct Shaded {
  float u, v, x, y;
  KtPoint2 st[3];
};

class SubdivSceneDataTest : public LoggedTest {
 protected:
  void TearDown() override {
    DropGlobals();
    LoggedTest::TearDown();
  }
  void DropGlobals() {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    hit_ = sg_ = nullptr;
  }

  // The scene rendered with the option as given, and refined by its first ray.
  KtNode* Render(bool preserve) {
    KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", preserve);
    KtNode* n = scene_.makeNode();
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    Shaded s{};
    EXPECT_TRUE(Shade(0.5f, 0.5f, &s));
    EXPECT_EQ(PolyMeshOf(n)->num_polygons, 16 * kN * kN) << "refined twice";
    return n;
  }

  bool Shade(float x, float y, Shaded* out) {
    KiShaderGlobalsDestroy(hit_);
    if (!sg_) sg_ = KiShaderGlobals();
    hit_ = KiShaderGlobals();
    ShaderGlobalsEnsureHitData(hit_);
    const KtPoint origin = {x, y, 5};
    const KtVector dir = {0, 0, -1};
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    if (!KiTraceProbe(&ray, hit_)) return false;
    out->u = hit_->u;
    out->v = hit_->v;
    return KiUserGetFltFunc("xs", hit_, &out->x) && KiUserGetFltFunc("ys", hit_, &out->y) &&
           ShaderGlobalsGetUVSet(hit_, KtString("st"), out->st);
  }

  SceneArrays scene_;
  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

const float kProbes[][2] = {{0.03f, 0.07f}, {0.26f, 0.49f}, {0.52f, 0.61f}, {0.7f, 0.3f}, {0.99f, 0.93f}};

TEST_F(SubdivSceneDataTest, ShadingReadsTheSameRefinedUserDataWhetherTheSceneIsKeptOrNot) {
  std::vector<Shaded> refined_in_place;
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "preserved" : "refined in place");
    if (preserve) {
      TearDown();
      SetUp();
    }
    KtNode* n = Render(preserve);
    if (preserve) ExpectBaseArrays(n, scene_);
    for (size_t i = 0; i < std::size(kProbes); ++i) {
      const float x = kProbes[i][0], y = kProbes[i][1];
      Shaded s{};
      ASSERT_TRUE(Shade(x, y, &s)) << x << " " << y;
      EXPECT_NEAR(s.u, x, 2.0f / 65535);
      EXPECT_NEAR(s.v, y, 2.0f / 65535);
      EXPECT_NEAR(s.x, x, 1e-5f);
      EXPECT_NEAR(s.y, y, 1e-5f);
      if (!preserve) {
        refined_in_place.push_back(s);
        continue;
      }
      const Shaded& was = refined_in_place[i];
      EXPECT_EQ(s.x, was.x);
      EXPECT_EQ(s.y, was.y);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(s.st[c].x, was.st[c].x) << "corner " << c;
        EXPECT_EQ(s.st[c].y, was.st[c].y) << "corner " << c;
      }
    }
  }
}

// An instance shares its target's record and looks the target's user parameters up.
TEST_F(SubdivSceneDataTest, AnInstanceOfAKeptMeshReadsItsRefinedData) {
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  KtNode* grid = scene_.makeNode();
  KtNode* copy = KiNode("ginstance");
  KiNodeSetPtr(copy, "node", grid);
  KtMatrix shifted;
  const KtVector by = {2, 0, 0};
  KiM4Translation(shifted, &by);
  KiNodeSetMatrix(copy, "matrix", shifted);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  for (const auto& p : kProbes) {
    Shaded s{};
    ASSERT_TRUE(Shade(p[0] + 2, p[1], &s)) << p[0] << " " << p[1];
    EXPECT_NEAR(s.x, p[0], 1e-5f);
    EXPECT_NEAR(s.y, p[1], 1e-5f);
  }
  EXPECT_EQ(PolyMeshOf(grid)->num_polygons, 16 * kN * kN);
  ExpectBaseArrays(grid, scene_);
}

TEST_F(SubdivSceneDataTest, ASceneWrittenAfterARenderReadsBackAsTheBaseMesh) {
  Render(true);
  DropGlobals();
  const std::string path = "/tmp/ki_subdiv_scene_" + std::to_string(getpid()) + ".ksf";
  ASSERT_EQ(KiKSFWrite(path.c_str(), KI_NODE_SHAPE, false, false), 0);
  KiEnd();
  KiBegin();
  ASSERT_EQ(KiKSFLoad(path.c_str(), KI_NODE_ALL), 0);
  unlink(path.c_str());
  const KtNode* n = KiNodeLookUpByName("grid");
  ASSERT_NE(n, nullptr);
  ExpectBaseArrays(n, scene_);
}

}  // namespace
}  // namespace kivrel::testing
