#include "lights/photometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kivrel {
namespace {

constexpr double kRadians = 3.14159265358979323846 / 180.0;
// The fast arc tangent is good to about 1e-5 radians, a thousandth of a degree.
constexpr float kTolerance = 2e-4f;

// A profile of the given angles; candela lists the columns of the horizontal angles in turn.
PhotometryIES Profile(int32_t type, std::vector<float> vertical, std::vector<float> horizontal,
                      std::vector<float> candela, float scale = 1.0f) {
  PhotometryIES p;
  p.photometric_type = type;
  p.vertical_count = int32_t(vertical.size());
  p.horizontal_count = int32_t(horizontal.size());
  p.value_count = p.vertical_count * p.horizontal_count;
  p.vertical_angles = std::move(vertical);
  p.horizontal_angles = std::move(horizontal);
  p.candela = std::move(candela);
  p.intensity_scale = scale;
  return p;
}

// The direction at vertical angle v from the nadir (-y) and horizontal angle h, which is 0
// along +x and 90 along -z.
KtVector TypeC(double v, double h) {
  double s = std::sin(v * kRadians);
  return {float(s * std::cos(h * kRadians)), float(-std::cos(v * kRadians)),
          float(-s * std::sin(h * kRadians))};
}

// The file's symmetry extends it to the whole circle: quadrant symmetry for 0 to 90, a
// mirror at both ends for 90 to 270, whose range does not start at 0.
TEST(Photometry, TypeCFoldsHorizontalAnglesBySymmetry) {
  const PhotometryIES quadrant = Profile(kPhotometricTypeC, {0, 90, 180}, {0, 90}, {1, 2, 3, 5, 7, 11}, 0.5f);
  const PhotometryIES bilateral =
      Profile(kPhotometricTypeC, {0, 90, 180}, {90, 180, 270}, {1, 1, 1, 4, 4, 4, 9, 9, 9});
  const struct {
    const PhotometryIES& profile;
    double h;
    float expected;
  } kCases[] = {
      {quadrant, 20, 0.5f * (2 + 5 * 20 / 90.0f)},
      {quadrant, 200, 0.5f * (2 + 5 * 20 / 90.0f)},
      {quadrant, 160, 0.5f * (2 + 5 * 20 / 90.0f)},
      {quadrant, 340, 0.5f * (2 + 5 * 20 / 90.0f)},
      {quadrant, 90, 0.5f * 7},
      {bilateral, 240, 4 + 5 * 60 / 90.0f},
      {bilateral, 300, 4 + 5 * 60 / 90.0f},
      {bilateral, 330, 4 + 5 * 30 / 90.0f},
      {bilateral, 20, 1 + 3 * 70 / 90.0f},
      {bilateral, 0, 4},
      {bilateral, 90, 1},
      {bilateral, 270, 9},
  };
  for (const auto& c : kCases) EXPECT_NEAR(c.profile.evaluate(TypeC(90, c.h)), c.expected, kTolerance) << c.h;
}

TEST(Photometry, TypeCBlendsVerticalAngles) {
  const PhotometryIES one_column = Profile(kPhotometricTypeC, {0, 90}, {0}, {2, 4}, 2.0f);
  const PhotometryIES two_columns = Profile(kPhotometricTypeC, {0, 60, 120}, {0, 90}, {1, 2, 3, 5, 7, 11});
  // All horizontal angles equal: the file has one column however many it lists.
  const PhotometryIES no_period = Profile(kPhotometricTypeC, {0, 90}, {90, 90}, {1, 2, 10, 20});
  const PhotometryIES one_angle = Profile(kPhotometricTypeC, {0}, {0, 90}, {1, 3});
  const struct {
    const char* what;
    const PhotometryIES& profile;
    KtVector d;
    float expected;
  } kCases[] = {
      {"one column", one_column, TypeC(45, 123), 2 * 3.0f},
      {"nadir", one_column, {0, -1, 0}, 2 * 2.0f},
      {"beyond the last angle", one_column, TypeC(120, 0), 0},
      {"bilinear", two_columns, TypeC(90, 45), 0.5f * (2.5f + 9)},
      {"exact angles", two_columns, TypeC(60, 90), 7},
      {"rounded past the nadir", two_columns, {0, -1.0000001f, 0}, 1},
      {"rounded past the zenith", two_columns, {0, 1.0000001f, 0}, 0},
      {"no period", no_period, TypeC(45, 300), 1.5f},
      {"one vertical angle", one_angle, {0, -1, 0}, 1},
  };
  for (const auto& c : kCases) EXPECT_NEAR(c.profile.evaluate(c.d), c.expected, kTolerance) << c.what;
}

TEST(Photometry, TypeBLightsTheLowerHalfSpaceAndExtrapolates) {
  const float h = float(std::sqrt(0.5));
  const PhotometryIES symmetric =
      Profile(kPhotometricTypeB, {0, 45, 90}, {0, 45, 90}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const PhotometryIES short_list = Profile(kPhotometricTypeB, {0, 30}, {0}, {1, 2});
  const struct {
    const char* what;
    const PhotometryIES& profile;
    KtVector d;
    float expected;
  } kCases[] = {
      {"straight down", symmetric, {0, -1, 0}, 1},
      {"tilted toward +x", symmetric, {h, -h, 0}, 2},
      {"mirrored toward -x", symmetric, {-h, -h, 0}, 2},
      {"tilted toward -z", symmetric, {0, -h, -h}, 4},
      {"on the horizon", symmetric, {1, 0, 0}, 3},
      {"above the light", symmetric, {0, 0.6f, -0.8f}, 0},
      {"beyond the list", short_list, {h, -h, 0}, 1 + 1.5f},
  };
  for (const auto& c : kCases) EXPECT_NEAR(c.profile.evaluate(c.d), c.expected, kTolerance) << c.what;
}

TEST(Photometry, OtherProfilesGiveNoLight) {
  const PhotometryIES type_a = Profile(kPhotometricTypeA, {0, 90}, {0}, {5, 5});
  const PhotometryNULL none;
  for (const KtVector& d : {KtVector{0, -1, 0}, KtVector{0.6f, 0, 0.8f}}) {
    EXPECT_EQ(type_a.evaluate(d), 0.0f);
    EXPECT_EQ(none.evaluate(d), 0.0f);
  }
  EXPECT_EQ(none.scale(), 0.0f);
  EXPECT_STREQ(PhotometricTypeLetter(kPhotometricTypeC), "C");
  EXPECT_STREQ(PhotometricTypeLetter(kPhotometricTypeA), "A");
  EXPECT_STREQ(PhotometricTypeLetter(7), "?");
  EXPECT_STREQ(PhotometricTypeLetter(-1), "?");
}

}  // namespace
}  // namespace kivrel
