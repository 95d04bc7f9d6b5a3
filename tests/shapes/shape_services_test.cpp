// The check of given bounds against actual ones, and the shader of a primitive.
#include "shapes/shape_services.h"

#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

using BoundsEfficiency = LoggedTest;

KtBBox Cube(float lo, float hi) { return {{lo, lo, lo}, {hi, hi, hi}}; }

TEST_F(BoundsEfficiency, RecommendationsAndMessages) {
  const KtString disp("disp"), proc("proc");
  const struct {
    KtString tag;
    KtBBox given, actual;
    float padding, expected;
    int warnings, errors;
  } kCases[] = {
      {disp, Cube(0, 1), {{1, 1, 1}, {0, 0, 0}}, 0.3f, 0.3f, 0, 0},      // nothing to compare with
      {disp, Cube(-0.1f, 1.1f), Cube(-0.05f, 1.05f), 0.1f, 0.1f, 0, 0},  // ratio below 1.33
      {disp, Cube(-1, 2), Cube(0, 1), 1.0f, 0.0f, 1, 0},                 // padded bounds too loose
      {disp, Cube(-0.5f, 1.5f), Cube(-10.5f, 1), 0.5f, 10.5f, 1, 0},     // sticks out by 10
      {proc, Cube(0, 1), Cube(0, 1), 0, 0, 0, 0},
      {proc, Cube(0, 2), Cube(0, 1), 0, 0, 1, 0},       // four times the surface
      {proc, Cube(0, 1), Cube(0, 1.005f), 0, 0, 0, 0},  // within the per-axis tolerance
      {proc, Cube(0, 1), Cube(0, 2), 0, 0, 0, 1},
  };
  for (const auto& c : kCases) {
    CapturedLines().clear();
    EXPECT_NEAR(CheckBoundsEfficiency(c.tag, "obj", &c.given, &c.actual, false, c.padding), c.expected, 1e-5);
    int warnings = 0, errors = 0;
    for (const LoggedLine& l : CapturedLines()) {
      warnings += l.severity == KI_SEVERITY_WARNING;
      errors += l.severity == KI_SEVERITY_ERROR;
    }
    EXPECT_EQ(warnings, c.warnings) << c.tag.c_str() << " " << c.expected;
    EXPECT_EQ(errors, c.errors) << c.tag.c_str();
  }
  CapturedLines().clear();
  const KtBBox given = Cube(-1, 2), actual = Cube(0, 1);
  EXPECT_NEAR(CheckBoundsEfficiency(disp, "obj", &given, &actual, true, 1.0f), 0.0f, 1e-6);
  EXPECT_TRUE(CapturedLines().empty());
}

}  // namespace
}  // namespace kivrel::testing
