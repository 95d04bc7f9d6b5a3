// "nurbs" nodes through the node interface: the refusals of their description, and their
// change into polymeshes with the grid, normals, uvs and user data of the surface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/stats.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

KtArray* Floats(const std::vector<float>& f, uint8_t keys = 1) {
  return KiArrayConvert(uint32_t(f.size() / keys), keys, KI_TYPE_FLOAT, f.data());
}

// A degree-2 patch of 3 x 3 control points: x = 0, 0.5, 1 along u, y likewise along v, and
// z of each column as given (0, 0, 1 is the surface z = x^2).
std::vector<float> Net(const float (&z)[3], float z_offset = 0) {
  std::vector<float> cvs;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) cvs.insert(cvs.end(), {0.5f * i, 0.5f * j, z[i] + z_offset});
  return cvs;
}

const std::vector<float> kClamped2 = {0, 0, 0, 1, 1, 1};

KtNode* MakeNurbs(const char* name, const std::vector<float>& cvs, uint8_t keys = 1, int degree = 2,
                  const std::vector<float>& knots = kClamped2) {
  KtNode* n = KiNode("nurbs");
  KiNodeSetStr(n, "name", name);
  KiNodeSetInt(n, "degree_u", degree);
  KiNodeSetInt(n, "degree_v", degree);
  KiNodeSetArray(n, "knots_u", Floats(knots));
  KiNodeSetArray(n, "knots_v", Floats(knots));
  KiNodeSetArray(n, "cvs", Floats(cvs, keys));
  return n;
}

bool IsType(const KtNode* node, const char* type) {
  return std::strcmp(KiNodeEntryGetName(KiNodeGetNodeEntry(node)), type) == 0;
}

using NurbsNode = LoggedTest;

TEST_F(NurbsNode, RefusedDescriptionsStayNurbsNodes) {
  const char* kTess =
      "[nurbs] patch: invalid tesselate_u and/or tesselate_v parameter (expected between 1 and 100 "
      "inclusive)";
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
    Forget();
    InitializeNode(n);
    EXPECT_EQ(Logged(c.severity, c.message), 1) << c.what;
    EXPECT_TRUE(IsType(n, "nurbs")) << c.what;
    KiNodeDestroy(n);
  }
}

}  // namespace
}  // namespace kivrel::testing
