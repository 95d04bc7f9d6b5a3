// What a ray meets at the edges of its range and of the float grid, through the public calls:
// a hit at exactly the ray's maximum distance counts for every kind of geometry, alone in the
// scene or among other members, and a shape smaller than the float spacing where it stands is
// met by every ray that meets it in exact arithmetic, as a double-precision reference says, and
// one met at the very edge of its box as it is when its box reaches farther; and a ray beside a
// shape's box walks nothing whether the shape's accelerator exists or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/stats.h"
#include "ki.h"

namespace {

// Eight small spheres off to the side: with them the root is walked as a hierarchy, without
// them as a list of one member.
std::string Fillers(float x, float y, float z) {
  std::string text;
  for (int i = 0; i < 8; ++i)
    text += "sphere { name filler" + std::to_string(i) + " center " + std::to_string(x + 3.0f * float(i)) +
            " " + std::to_string(y) + " " + std::to_string(z + 7.0f) + " radius 0.5 }\n";
  return text;
}

// A flat grid of n x n quads of side 2/n, centred in the plane y = 0. With n a power of two
// every product of the hit's arithmetic is exact, so the hit lies exactly where its box begins.
std::string Grid(int n) {
  std::string nsides, vidxs, vlist;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i)
      vlist += " " + std::to_string(-1 + 2.0 * i / n) + " 0 " + std::to_string(-1 + 2.0 * j / n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = j * (n + 1) + i;
      nsides += " 4";
      vidxs += " " + std::to_string(a) + " " + std::to_string(a + n + 1) + " " + std::to_string(a + n + 2) +
               " " + std::to_string(a + 1);
    }
  return "polymesh { name s nsides " + std::to_string(n * n) + " 1 UINT" + nsides + " vidxs " +
         std::to_string(4 * n * n) + " 1 UINT" + vidxs + " vlist " + std::to_string((n + 1) * (n + 1)) +
         " 1 POINT" + vlist + " }";
}

class FarLimitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sg_) KiShaderGlobalsDestroy(sg_);
    if (hit_) KiShaderGlobalsDestroy(hit_);
    if (open_) KiEnd();
  }

  // A session holding the scene text, prepared by a free-mode render.
  bool Open(const std::string& scene) {
    if (open_) {
      KiShaderGlobalsDestroy(sg_);
      KiShaderGlobalsDestroy(hit_);
      KiEnd();
    }
    KiBegin();
    open_ = true;
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    sg_ = KiShaderGlobals();
    hit_ = KiShaderGlobals();
    char path[] = "/tmp/ki_far_limit_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written = write(fd, scene.data(), scene.size()) == ssize_t(scene.size());
    close(fd);
    const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
    unlink(path);
    return loaded && KiRender(KI_RENDER_MODE_FREE) == KI_SUCCESS;
  }

  // The distance to the nearest hit of the ray within maxdist, or -1.
  double Probe(KtPoint origin, KtVector dir, double maxdist) {
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, maxdist, sg_);
    return KiTraceProbe(&ray, hit_) ? hit_->ray_length : -1;
  }
  // The distance to the nearest hit if it lies on the object named "s", else -1.
  double ProbeS(KtPoint origin, KtVector dir) {
    const double t = Probe(origin, dir, 1e30);
    return t > 0 && hit_->object && std::string(KiNodeGetName(hit_->object)) == "s" ? t : -1;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
  bool open_ = false;
};

TEST_F(FarLimitTest, AHitAtExactlyTheMaximumDistanceCounts) {
  const struct {
    const char* kind;
    std::string shape;
    bool along_z = false;  // the ray comes down z instead of y
  } kCases[] = {
      {"sphere", "sphere { name s radius 1 }"},
      {"box", "box { name s min -1 -1 -1 max 1 0 1 }"},
      {"disk", "disk { name s radius 1 normal 0 1 0 }"},
      {"plane", "plane { name s normal 0 1 0 }"},
      {"cylinder", "cylinder { name s bottom -1 0 0 top 1 0 0 radius 0.5 }"},
      {"cone", "cone { name s bottom 0 -1 0 top 0 1 0 bottom_radius 1 }"},
      {"polymesh, one quad", Grid(1)},
      {"polymesh, a walk of few leaves", Grid(2)},
      {"polymesh, a hierarchy", Grid(16)},
      {"points, spheres", "points { name s points 1 1 POINT 0.05 0 0.05 radius 1 1 FLOAT 0.5 }"},
      {"points, disks", "points { name s mode disk points 1 1 POINT 0.05 0 0.05 radius 1 1 FLOAT 0.5 }"},
      {"points, quads", "points { name s mode quad points 1 1 POINT 0.05 0.05 0 radius 1 1 FLOAT 0.5 }",
       true},
      {"points, a hierarchy",
       "points { name s points 9 1 POINT 0.05 0 0.05  3 0 0  -3 0 0  0 0 3  0 0 -3  3 0 3  -3 0 -3  3 0 -3  "
       "-3 0 "
       "3 radius 1 1 FLOAT 0.5 }"},
      {"curves, ribbon",
       "curves { name s basis linear num_points 1 1 UINT 2 points 2 1 POINT -1 0 0.05  1 0 0.05 radius 1 1 "
       "FLOAT "
       "0.2 }"},
      {"curves, thick",
       "curves { name s basis linear mode thick num_points 1 1 UINT 2 points 2 1 POINT -1 0 0.05  1 0 0.05 "
       "radius 1 1 FLOAT 0.2 }"},
      {"ginstance", "sphere { name t radius 1 visibility 0 }\nginstance { name s node t visibility 255 }"},
      {"moved ginstance", Grid(16) + "\nginstance { name i node s matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 2 0 1 }"},
  };
  for (const auto& c : kCases)
    for (const bool among_others : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + (among_others ? ", among other members" : ", alone"));
      const KtPoint from = c.along_z ? KtPoint{0.05f, 0.05f, 5} : KtPoint{0.05f, 5, 0.05f};
      const KtVector down = c.along_z ? KtVector{0, 0, -1} : KtVector{0, -1, 0};
      ASSERT_TRUE(Open(c.shape + "\n" + (among_others ? Fillers(10, 0, 0) : "")));
      const double t = Probe(from, down, 1e30);
      ASSERT_GT(t, 0);
      EXPECT_EQ(Probe(from, down, t), t);
      EXPECT_EQ(Probe(from, down, std::nextafter(float(t), 0.0f)), -1);
    }
}

// A sphere of radius 0.002 about 1e5 from the origin, where the float spacing is up to 0.008,
// against rays from around it, some passing through it and some beside it.
TEST_F(FarLimitTest, AShapeSmallerThanTheSpacingWhereItStandsIsMetByEveryRayThatMeetsIt) {
  const KtPoint c = {60000.3f, -70000.7f, 40000.1f};
  const float r = 0.002f;
  const std::string at = std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.z);
  const std::string moved = " matrix 1 0 0 0 0 1 0 0 0 0 1 0 " + at + " 1";
  const struct {
    const char* kind;
    std::string shape;
  } kCases[] = {
      {"sphere", "sphere { name s center " + at + " radius 0.002 }"},
      {"moved sphere", "sphere { name s radius 0.002" + moved + " }"},
      {"moved ginstance",
       "sphere { name t radius 0.002 visibility 0 }\nginstance { name s node t visibility 255" + moved +
           " }"},
      {"points", "points { name s points 1 1 POINT " + at + " radius 1 1 FLOAT 0.002 }"},
  };
  for (const auto& k : kCases)
    for (const bool among_others : {false, true}) {
      SCOPED_TRACE(std::string(k.kind) + (among_others ? ", among other members" : ", alone"));
      ASSERT_TRUE(Open(k.shape + "\n" + (among_others ? Fillers(c.x, c.y, c.z) : "")));
      std::mt19937 rng(38);
      std::uniform_real_distribution<double> unit(-1, 1), reach(0.01, 2);
      int meets = 0, found = 0, beside = 0, false_hits = 0;
      for (int i = 0; i < 2000; ++i) {
        // An origin at a random distance and side, aimed within 1.5 radii of the centre.
        double w[3];
        do
          for (double& e : w) e = unit(rng);
        while (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] > 1 || w[0] * w[0] + w[1] * w[1] + w[2] * w[2] < 0.01);
        const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]), s = reach(rng) / len;
        const KtPoint o = {float(c.x + w[0] * s), float(c.y + w[1] * s), float(c.z + w[2] * s)};
        const double aim[3] = {c.x + 1.5 * r * unit(rng), c.y + 1.5 * r * unit(rng),
                               c.z + 1.5 * r * unit(rng)};
        const KtVector d = {float(aim[0] - o.x), float(aim[1] - o.y), float(aim[2] - o.z)};
        // The reference: the float ray and the float sphere, in double.
        const double oc[3] = {double(c.x) - o.x, double(c.y) - o.y, double(c.z) - o.z};
        const double dd = double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
        const double tca = (oc[0] * d.x + oc[1] * d.y + oc[2] * d.z) / dd;
        const double p[3] = {oc[0] - tca * d.x, oc[1] - tca * d.y, oc[2] - tca * d.z};
        const double miss = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double entry = tca - std::sqrt(std::fmax(0.0, double(r) * r - miss * miss) / dd);
        const double t = ProbeS(o, d);
        if (miss < r * 0.999) {
          ++meets;
          if (t > 0) {
            ++found;
            // Within the spacing of the coordinates there, which a point's hit is known to.
            EXPECT_NEAR(t, entry, 0.0078125 / std::sqrt(dd)) << "ray " << i;
          }
        } else if (miss > r * 1.001) {
          ++beside;
          false_hits += t > 0;
        }
      }
      EXPECT_GT(meets, 500);
      EXPECT_EQ(found, meets);
      EXPECT_GT(beside, 500);
      EXPECT_EQ(false_hits, 0);
    }
}

// A camera ray of a render that meets a floor at its far edge, where the test of the box decides
// as much as the quad's own: it finds the quad as it does when the box reaches well past that
// edge, whether the accelerator exists yet or not.
TEST_F(FarLimitTest, AShapeMetAtTheEdgeOfItsBoxIsFoundAsWithinIt) {
  const std::string quad =
      "polymesh { name s nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT -8 0 -8  -8 0 8  8 0 8  8 "
      "0 -8 }";
  // The same quad, and a speck far beyond it that pushes the box out.
  const std::string wider =
      "polymesh { name s nsides 2 1 UINT 4 3 vidxs 7 1 UINT 0 1 2 3  4 5 6 vlist 7 1 POINT -8 0 -8  -8 0 8  "
      "8 0 8  8 0 -8  0 0 -20  0.01 0 -20  0 0 -19.99 }";
  const KtPoint from = {-0.0039472701f, 1.21533394f, 5.40365934f};
  const KtVector dir = {-0.050536368f, -0.0901859701f, -0.9946419f};
  ASSERT_TRUE(Open(wider));
  const double reference = ProbeS(from, dir);
  ASSERT_GT(reference, 0);
  ASSERT_TRUE(Open(quad));
  EXPECT_EQ(ProbeS(from, dir), reference) << "the ray that builds the accelerator";
  EXPECT_EQ(ProbeS(from, dir), reference) << "a ray after it";
}

// A ray that meets a turned quad's box in world space but not the quad's own box walks nothing,
// before the quad's accelerator exists and after: the walk counters of the statistics do not
// depend on when the first ray built it.
TEST_F(FarLimitTest, ARayBesideAShapesBoxWalksNothingBeforeOrAfterItsAcceleratorExists) {
  std::string turned = Grid(16);
  turned.insert(turned.size() - 1, "matrix 0.7071 0 0.7071 0  0 1 0 0  -0.7071 0 0.7071 0  0 0 0 1 ");
  ASSERT_TRUE(Open(turned));
  const auto visits = [] {
    kivrel::ThreadStats* all = kivrel::SumAllThreadStats();
    const uint64_t n = all ? all->bvh_visits : 0;
    if (all) kivrel::ThreadStats::destroy(all);
    return n;
  };
  // Down through a corner of the world box that the turned quad leaves empty.
  const KtPoint beside = {1.3f, 5, 1.3f}, onto = {0.05f, 5, 0.05f};
  const KtVector down = {0, -1, 0};
  uint64_t before = visits();
  EXPECT_EQ(Probe(beside, down, 1e30), -1);
  const uint64_t first = visits() - before;
  EXPECT_GT(Probe(onto, down, 1e30), 0);
  before = visits();
  EXPECT_EQ(Probe(beside, down, 1e30), -1);
  EXPECT_EQ(visits() - before, first);
}

}  // namespace
