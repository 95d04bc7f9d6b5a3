// What a shader may ask at a hit, asked of every kind of shape through a probe from a host's
// own shading context: the object, finite surface coordinates, unit normals facing the ray, the
// point and its geometric normal again from the kind's own data, and the constant and uniform
// user data of the object (the mesh's second face holds 3).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "ki.h"
#include "trace/shading_point.h"

namespace {

// What one probe found, copied out so that the checks can run after KiEnd has closed the session.
// From sg only plain numbers are read by then; the object's name is kept apart as a string for
// that reason.
struct Hit {
  bool hit = false;
  // Neither value is one the scenes hold (2 and 3), so a query that leaves its output untouched
  // cannot pass.
  float constant = -1, uniform = -1;
  bool has_constant = false, has_uniform = false;
  std::string object;
  KtPoint at_time{};  // the point again, from the kind's own data at the shutter's opening
  KtVector geo_normal_at_time{};
  KtShaderGlobals sg{};
};

bool Finite(const KtVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
float Length(const KtVector& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Opens a session, loads the shape with a minimal camera from a temporary file, and traces one ray
// straight down at it. A scene that fails to load or render comes back with hit false, which the
// test reports as a miss.
Hit ProbeDown(const std::string& shape) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  Hit h;
  // The camera looks along -y, so its up vector has to be another axis than y.
  const std::string text =
      "options { camera cam xres 4 yres 4 }\npersp_camera { name cam position 0 5 0 look_at 0 0 0 up 0 0 -1 "
      "}\n" +
      shape;
  char path[] = "/tmp/ki_shape_queries_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return h;
  (void)!write(fd, text.data(), text.size());
  close(fd);
  const bool loaded = KiKSFLoad(path, KI_NODE_ALL) == 0;
  // Removed whether or not the load succeeded, so that the early return below leaves no file
  // behind.
  unlink(path);
  if (!loaded || KiRender(KI_RENDER_MODE_FREE) != KI_SUCCESS) {
    KiEnd();
    return h;
  }
  // Two contexts are needed: origin is the one the ray is made from, sg the one the probe fills
  // in.
  KtShaderGlobals* origin = KiShaderGlobals();
  KtShaderGlobals* sg = KiShaderGlobals();
  // Uniform data is read through the primitive record that a shading context with hit data keeps.
  kivrel::ShaderGlobalsEnsureHitData(sg);
  // Slightly off the centre, so that the ray meets the inside of the mesh's second face (x from 0
  // to 1) and not the edge at x = 0 that both faces share. The point and the curve are placed at
  // 0.05 to lie under it.
  const KtPoint from = {0.05f, 5, 0.05f};
  const KtVector down = {0, -1, 0};
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_CAMERA, &from, &down, 1e30, origin);
  h.hit = KiTraceProbe(&ray, sg);
  if (h.hit) {
    // The queries read the live context, so they come before it is destroyed and the session ends.
    h.has_constant = KiUserGetFltFunc("c", sg, &h.constant);
    h.has_uniform = KiUserGetFltFunc("k", sg, &h.uniform);
    h.sg = *sg;
    h.object = sg->object ? KiNodeGetName(sg->object) : "(none)";
    KiShaderGlobalsGetPositionAtTime(sg, 0, &h.at_time, nullptr, &h.geo_normal_at_time, nullptr);
  }
  KiShaderGlobalsDestroy(sg);
  KiShaderGlobalsDestroy(origin);
  KiEnd();
  return h;
}

TEST(ShapeQueries, EveryKindAnswersAtItsHit) {
  // Ends at the type of k, so that each case can append its own array: one value for most kinds,
  // and 7 3 for the mesh's two faces.
  const std::string data = " declare c constant FLOAT c 2 declare k uniform FLOAT ";
  const struct {
    const char* kind;
    std::string shape;
  } kCases[] = {
      {"sphere", "sphere { name s radius 1" + data + "k 1 1 FLOAT 3 }"},
      {"box", "box { name s min -1 -1 -1 max 1 1 1" + data + "k 1 1 FLOAT 3 }"},
      {"disk", "disk { name s radius 1 normal 0 1 0" + data + "k 1 1 FLOAT 3 }"},
      {"plane", "plane { name s normal 0 1 0" + data + "k 1 1 FLOAT 3 }"},
      {"cylinder", "cylinder { name s bottom -1 0 0 top 1 0 0 radius 0.5" + data + "k 1 1 FLOAT 3 }"},
      {"cone", "cone { name s bottom 0 -1 0 top 0 1 0 bottom_radius 1" + data + "k 1 1 FLOAT 3 }"},
      {"polymesh",
       "polymesh { name s nsides 2 1 UINT 4 4 vidxs 8 1 UINT 0 1 2 3  3 2 4 5 vlist 6 1 POINT -1 0 -1  -1 0 "
       "1  0 0 1  0 0 -1  1 0 1  1 0 -1" +
           data + "k 2 1 FLOAT 7 3 }"},
      {"nurbs",
       "nurbs { name s degree_u 1 degree_v 1 knots_u 4 1 FLOAT 0 0 1 1 knots_v 4 1 FLOAT 0 0 1 1 cvs 16 1 "
       "FLOAT -1 0 -1 1  1 0 -1 1  -1 0 1 1  1 0 1 1" +
           data + "k 1 1 FLOAT 3 }"},
      {"points",
       "points { name s points 1 1 POINT 0.05 0 0.05 radius 1 1 FLOAT 0.5" + data + "k 1 1 FLOAT 3 }"},
      {"curves",
       "curves { name s basis linear num_points 1 1 UINT 2 points 2 1 POINT -1 0 0.05  1 0 0.05 radius 1 1 "
       "FLOAT 0.2" +
           data + "k 1 1 FLOAT 3 }"},
      {"ginstance", "sphere { name t radius 1 visibility 0" + data +
                        "k 1 1 FLOAT 3 }\nginstance { name s node t visibility 255 }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    const Hit h = ProbeDown(c.shape);
    // A miss ends the whole test here, since nothing else in h would mean anything; the checks
    // below let the remaining kinds run.
    ASSERT_TRUE(h.hit);
    // For the ginstance this is the instance's name, although the user data sit on the sphere t,
    // which has visibility 0.
    EXPECT_EQ(h.object, "s");
    EXPECT_TRUE(std::isfinite(h.sg.u) && std::isfinite(h.sg.v)) << h.sg.u << " " << h.sg.v;
    EXPECT_NEAR(Length(h.sg.normal), 1, 1e-4);
    EXPECT_NEAR(Length(h.sg.geo_normal), 1, 1e-4);
    EXPECT_TRUE(Finite(h.sg.dp_du) && Finite(h.sg.dp_dv));
    EXPECT_GT(h.sg.normal_facing.y, 0) << "faces the ray";
    EXPECT_TRUE(h.has_constant);
    EXPECT_EQ(h.constant, 2);
    EXPECT_TRUE(h.has_uniform);
    // On the mesh, 7 here would mean that the first face's value was read.
    EXPECT_EQ(h.uniform, 3);
    EXPECT_NEAR(h.at_time.x, h.sg.point.x, 1e-4);
    EXPECT_NEAR(h.at_time.y, h.sg.point.y, 1e-4);
    EXPECT_NEAR(h.at_time.z, h.sg.point.z, 1e-4);
    // The vector may have any length, so its dot product with the unit normal is compared with
    // that length: a vector of length 4 gives 4 when both point the same way and -4 when they are
    // opposed.
    const KtVector& g = h.geo_normal_at_time;
    const float along = g.x * h.sg.geo_normal.x + g.y * h.sg.geo_normal.y + g.z * h.sg.geo_normal.z;
    EXPECT_NEAR(along, Length(g), 1e-4 * Length(g)) << "the geometric normal again, up to its length";
    // A zero vector would pass the comparison above, as 0 against 0.
    EXPECT_GT(Length(g), 0);
  }
}

}  // namespace
