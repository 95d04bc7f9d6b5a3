// The camera record as the common parameters build it: frames, motion keys, repairs, the
// shutter and its tables, and the messages of bad input.
#include <cstring>

#include "cameras/camera_fixture.h"

namespace kivrel::testing {
namespace {

// Initialisation and the update each rebuild the record, so a first update reports a problem
// once or twice, never more.
bool Reported(int severity, const std::string& text) {
  int n = 0;
  // Severity and the whole text must both match, so a message that is only similar adds nothing.
  // Each match adds 1, since a bool converts to 0 or 1.
  for (const auto& line : CapturedLines()) n += line.severity == severity && line.text == text;
  // A count of 0 means the problem went unreported. A count of 3 or more means it was repeated
  // beyond the two rebuilds.
  return n == 1 || n == 2;
}

// Compares element by element and names the failing row and column. A tolerance of 0 demands equal
// values, though -0 still passes for 0.
void ExpectMatrixNear(const KtMatrix a, const KtMatrix b, float tolerance, const std::string& what) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(a[i][j], b[i][j], tolerance) << what << " [" << i << "][" << j << "]";
}

// Pins the record that untouched parameters give for each built-in type. dof is expected off only
// for the perspective camera, and plane_distance on only for the perspective and orthographic
// ones.
TEST_F(CameraTest, DefaultCamerasStandAtTheOriginLookingDownMinusZ) {
  const struct {
    const char* type;
    CameraKind kind;
    bool dof, plane_distance;
  } kCases[] = {
      {"persp_camera", CameraKind::kPerspective, false, true},
      {"ortho_camera", CameraKind::kOrthographic, true, true},
      {"fisheye_camera", CameraKind::kFisheye, true, false},
      {"cyl_camera", CameraKind::kCylindrical, true, false},
      {"spherical_camera", CameraKind::kSpherical, true, false},
  };
  for (const auto& c : kCases) {
    const CameraRecord& r = Record(Camera(c.type));
    EXPECT_EQ(r.kind, c.kind) << c.type;
    EXPECT_EQ(r.key_count, 1) << c.type;
    ExpectMatrixNear(r.matrices[0], KI_M4_IDENTITY, 0, c.type);
    EXPECT_EQ(r.exposure_scale, 1) << c.type;
    EXPECT_EQ(bool(r.dof), c.dof) << c.type;
    EXPECT_EQ(bool(r.plane_distance), c.plane_distance) << c.type;
    EXPECT_TRUE(r.instant_shutter) << c.type;
  }
  // Checked after all five cameras are made, so a message from any default parameter fails the
  // test.
  EXPECT_EQ(LineCount(), 0u);
}

// Builds two cameras that differ only in handedness, so any difference between their matrices
// comes from that parameter alone.
TEST_F(CameraTest, LookAtGivesARigidFrameAndLeftHandednessMirrorsX) {
  auto aim = [](const char* handedness) {
    // Captures by value because the returned lambda outlives the call to aim. It copies only the
    // pointer, which stays valid as both callers pass string literals.
    return [=](KtNode* n) {
      KiNodeSetPnt(n, "position", 1, 2, 3);
      KiNodeSetPnt(n, "look_at", 4, 2, 3);  // along +x
      KiNodeSetStr(n, "handedness", handedness);
      KiNodeSetFlt(n, "exposure", 1);
    };
  };
  // Looking along +x with +y up: camera -z is world +x, camera +x is world +z.
  const KtMatrix right = {{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {1, 2, 3, 1}};
  // Rows 0 to 2 are the camera's x, y and z axes in world space and row 3 is its position. Only
  // row 0 changes sign against the right-handed matrix, which turns the determinant from 1 to -1.
  const KtMatrix left = {{0, 0, -1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {1, 2, 3, 1}};
  KtNode* r = Camera("persp_camera", aim("right"));
  KtNode* l = Camera("persp_camera", aim("left"));
  KtMatrix m;
  KiCameraToWorldMatrix(r, 0, m);
  ExpectMatrixNear(m, right, 1e-6f, "right");
  KiCameraToWorldMatrix(l, 0, m);
  ExpectMatrixNear(m, left, 1e-6f, "left");
  // An exposure of 1 doubles the scale, where the default cameras above have a scale of 1.
  EXPECT_EQ(Record(r).exposure_scale, 2);
  // A point 5 units ahead is at depth 5, and the inverse brings it to (0, 0, -5).
  EXPECT_NEAR(CameraDepthAtTime(r, {6, 2, 3}, 0), 5, 1e-6);
  KtMatrix to_camera;
  KiWorldToCameraMatrix(r, 0, to_camera);
  // Relative to the position (1, 2, 3) this point is (5, 0, 0), which lies wholly along the view
  // axis. In camera space that is 5 units down -z, with x and y at 0.
  KtPoint p = {6, 2, 3}, q;
  KiM4PointByMatrixMult(&q, to_camera, &p);
  ExpectVectorNear(q, {0, 0, -5}, 1e-5f);
}

// Each case spoils one input and relies on the defaults for the rest: position at the origin, view
// down -z. That is why a look_at of (0, 0, 0) coincides with the position and an up of (0, 0, 2)
// is parallel to the axis.
TEST_F(CameraTest, BadFramesAreReportedAndLeaveAUsableRecord) {
  const struct {
    const char* name;
    std::function<void(KtNode*)> setup;
    int severity;
    std::string message;
  } kCases[] = {
      {"c0", [](KtNode* n) { KiNodeSetVec(n, "up", 0, 0, 0); }, KI_SEVERITY_ERROR,
       "c0: bad camera, zero up vector"},
      {"c1", [](KtNode* n) { KiNodeSetPnt(n, "look_at", 0, 0, 0); }, KI_SEVERITY_ERROR,
       "c1: bad camera, look_at coincides with position"},
      {"c2", [](KtNode* n) { KiNodeSetVec(n, "up", 0, 0, 2); }, KI_SEVERITY_ERROR,
       "c2: bad camera, up is parallel to camera axis"},
      {"c3", [](KtNode* n) { KiNodeSetArray(n, "time_samples", KiArray(2, 1, KI_TYPE_FLOAT, 1.0, 1.0)); },
       KI_SEVERITY_WARNING, "Invalid time sample specification on: c3 - resetting to default"},
      {"c4",
       [](KtNode* n) {
         // Two position keys meet the single default key of look_at and up, which is the mismatch
         // being reported. In KiArrayConvert(1, 2, ...) the first number counts elements and the
         // second counts keys.
         const KtPoint keys[2] = {{1, 0, 0}, {2, 0, 0}};
         KiNodeSetArray(n, "position", KiArrayConvert(1, 2, KI_TYPE_POINT, keys));
       },
       KI_SEVERITY_WARNING,
       "mismatched number of keys on camera position data - ignoring motion blur for c4"},
  };
  for (const auto& c : kCases) {
    KtNode* node = Camera("persp_camera", [&](KtNode* n) {
      // The name has to be set before Camera runs the update, because the messages quote it and
      // the lookups below find the nodes by it.
      KiNodeSetStr(n, "name", c.name);
      c.setup(n);
    });
    EXPECT_TRUE(Reported(c.severity, c.message)) << c.name;
    EXPECT_EQ(Record(node).key_count, 1) << c.name;
  }
  // The reset time samples are the default pair, and the mismatched camera stands at key 0.
  const KtArray* samples = KiNodeGetArray(KiNodeLookUpByName("c3"), "time_samples");
  // Stops the test on a wrong size, so that the read of element 1 below stays inside the array.
  ASSERT_EQ(samples->nelements, 2u);
  EXPECT_EQ(static_cast<const float*>(samples->data)[1], 1);
  KtMatrix m;
  // Time 1 is where the second key would apply if motion had been kept, giving x = 2. The expected
  // x of 1 shows that key 0 holds at that time too.
  KiCameraToWorldMatrix(KiNodeLookUpByName("c4"), 1, m);
  EXPECT_EQ(m[3][0], 1);
}

TEST_F(CameraTest, MotionKeysBlendOverTheTimeSamplesAndEqualKeysCollapse) {
  KtNode* moving = Camera("persp_camera", [](KtNode* n) {
    const KtPoint keys[3] = {{0, 0, 0}, {2, 0, 0}, {2, 4, 0}};
    // Each look_at stays one unit down -z from its position, so the orientation is the same in
    // every key and the blend only moves the translation.
    const KtPoint looks[3] = {{0, 0, -1}, {2, 0, -1}, {2, 4, -1}};
    const KtVector ups[3] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    KiNodeSetArray(n, "position", KiArrayConvert(1, 3, KI_TYPE_POINT, keys));
    KiNodeSetArray(n, "look_at", KiArrayConvert(1, 3, KI_TYPE_POINT, looks));
    KiNodeSetArray(n, "up", KiArrayConvert(1, 3, KI_TYPE_VECTOR, ups));
    // Two samples serve three keys: they give the ends of the range, and the keys spread evenly
    // between them at 0, 0.25 and 0.5.
    KiNodeSetArray(n, "time_samples", KiArray(2, 1, KI_TYPE_FLOAT, 0.0, 0.5));
  });
  EXPECT_EQ(Record(moving).key_count, 3);
  // Time 0.125 is halfway from key 0 to key 1, so x = 1. Time 0.375 is halfway from key 1 to key
  // 2, so y = 2. Times -1 and 7 are outside the range and hold the first and last key.
  const struct {
    float time;
    float x, y;
  } kTimes[] = {{-1, 0, 0}, {0.125f, 1, 0}, {0.25f, 2, 0}, {0.375f, 2, 2}, {0.5f, 2, 4}, {7, 2, 4}};
  for (const auto& t : kTimes) {
    KtMatrix m;
    KiCameraToWorldMatrix(moving, t.time, m);
    EXPECT_NEAR(m[3][0], t.x, 1e-4) << t.time;
    EXPECT_NEAR(m[3][1], t.y, 1e-4) << t.time;
  }
  KtNode* still = Camera("ortho_camera", [](KtNode* n) {
    // Position, look_at and up all repeat their key, so the two frames are equal and the record
    // needs to keep just one.
    const KtPoint keys[2] = {{1, 1, 1}, {1, 1, 1}};
    const KtPoint looks[2] = {{1, 1, 0}, {1, 1, 0}};
    const KtVector ups[2] = {{0, 1, 0}, {0, 1, 0}};
    KiNodeSetArray(n, "position", KiArrayConvert(1, 2, KI_TYPE_POINT, keys));
    KiNodeSetArray(n, "look_at", KiArrayConvert(1, 2, KI_TYPE_POINT, looks));
    KiNodeSetArray(n, "up", KiArrayConvert(1, 2, KI_TYPE_VECTOR, ups));
  });
  EXPECT_EQ(Record(still).key_count, 1);
}

// Empty arrays for all three frame parameters must still leave one matrix in the record, since
// code that reads matrices[0] depends on it.
TEST_F(CameraTest, CameraWithoutKeysStandsAtTheIdentity) {
  KtNode* node = Camera("persp_camera", [](KtNode* n) {
    KiNodeSetArray(n, "position", KiArrayAllocate(0, 1, KI_TYPE_POINT));
    KiNodeSetArray(n, "look_at", KiArrayAllocate(0, 1, KI_TYPE_POINT));
    KiNodeSetArray(n, "up", KiArrayAllocate(0, 1, KI_TYPE_VECTOR));
  });
  ASSERT_EQ(Record(node).key_count, 1);
  ExpectMatrixNear(Record(node).matrices[0], KI_M4_IDENTITY, 0, "no keys");
}

// The record keeps its own copy of a "matrix": the host may replace the array after the
// update, and the record must neither change nor read freed memory.
TEST_F(CameraTest, MatrixParameterIsCopiedRepairedAndOverridesTheFrame) {
  // Holds two defects at once: a scale of 2 on every axis and a 0.5 in the last column. The repair
  // removes both and keeps the translation (1, 2, 3).
  KtMatrix scaled = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0.5f}, {1, 2, 3, 1}};
  KtNode* node = Camera("persp_camera", [&](KtNode* n) {
    KiNodeSetStr(n, "name", "cam");
    KiNodeSetPnt(n, "position", 5, 5, 5);
    KiNodeSetArray(n, "matrix", KiArrayConvert(1, 1, KI_TYPE_MATRIX, &scaled));
  });
  EXPECT_TRUE(Reported(KI_SEVERITY_WARNING, "matrix parameter on camera cam is overriding position"));
  // look_at was left at its default, so only the position that was set explicitly is reported as
  // overridden.
  EXPECT_EQ(Warnings("matrix parameter on camera cam is overriding look_at"), 0);
  const KtMatrix repaired = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
  const CameraRecord& r = Record(node);
  ExpectMatrixNear(r.matrices[0], repaired, 1e-6f, "repaired");
  EXPECT_TRUE(r.owns_matrices);
  KtMatrix other = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {9, 9, 9, 1}};
  // No update follows this call, so the matrix read next must still be the repaired copy and not
  // the translation (9, 9, 9).
  KiNodeSetArray(node, "matrix", KiArrayConvert(1, 1, KI_TYPE_MATRIX, &other));
  KtMatrix m;
  KiCameraToWorldMatrix(node, 0, m);
  ExpectMatrixNear(m, repaired, 1e-6f, "after the host replaced the array");
  // Each repair is reported at most once per process, whatever the number of cameras.
  Camera("persp_camera",
         [&](KtNode* n) { KiNodeSetArray(n, "matrix", KiArrayConvert(1, 1, KI_TYPE_MATRIX, &scaled)); });
  int scaling = 0;
  for (const auto& line : CapturedLines())
    scaling += line.text.find("ignoring scaling component") != std::string::npos;
  // Zero passes as well, because an earlier test in the same process may already have used up the
  // single report.
  EXPECT_LE(scaling, 1);
}

// The cumulative table of a curve and the time each shutter gives to a sample.
TEST_F(CameraTest, ShutterCurveTablesAndRefusals) {
  // The curve begins at 0.25 and ends at 0.75, and its end values are carried out to 0 and 1. That
  // makes three segments of height 1 with areas 0.25, 0.5 and 0.25, which accumulate to 0.25, 0.75
  // and 1.
  KtNode* plateau = Camera("persp_camera", [](KtNode* n) {
    KiNodeSetStr(n, "shutter_type", "curve");
    const KtPoint2 pts[2] = {{0.25f, 1}, {0.75f, 1}};
    KiNodeSetArray(n, "shutter_curve", KiArrayConvert(2, 1, KI_TYPE_POINT2, pts));
  });
  const CameraRecord& r = Record(plateau);
  ASSERT_EQ(r.shutter_type, ShutterType::kCurve);
  ASSERT_EQ(r.shutter_segments, 3);
  const float xs[4] = {0, 0.25f, 0.75f, 1}, cdf[3] = {0.25f, 0.75f, 1};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.shutter_points[i].x, xs[i]);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(r.shutter_cdf[i], cdf[i]);

  // A refused curve leaves the box shutter in effect, so no sample reads missing tables.
  const struct {
    const char* name;
    KtPoint2 points[2];
    const char* error;
  } kRefused[] = {
      {"closed", {{0, 0}, {1, 0}}, "closed: Shutter curve incorrectly specified -- null open time"},
      {"outside",
       {{0, 1}, {2, 1}},
       "outside: Shutter curve incorrectly specified -- point (2.000000, 1.000000) should be in [0, 1]x[0, "
       "1e+12]"},
      {"back",
       {{0.5f, 1}, {0.25f, 1}},
       "back: Shutter curve incorrectly specified -- points must be increasing in x"},
  };
  for (const auto& c : kRefused) {
    KtNode* node = Camera("persp_camera", [&](KtNode* n) {
      KiNodeSetStr(n, "name", c.name);
      KiNodeSetStr(n, "shutter_type", "curve");
      KiNodeSetArray(n, "shutter_curve", KiArrayConvert(2, 1, KI_TYPE_POINT2, c.points));
    });
    EXPECT_TRUE(Reported(KI_SEVERITY_ERROR, c.error)) << c.name;
    EXPECT_EQ(Record(node).shutter_type, ShutterType::kBox) << c.name;
    // A box shutter maps a sample to itself, so 0.3 coming back as 0.3 confirms the fallback is
    // really used for sampling.
    EXPECT_FLOAT_EQ(ShutterFraction(Record(node), 0.3f), 0.3f) << c.name;
  }
  // No curve at all is a shutter open throughout.
  const CameraRecord& open =
      Record(Camera("persp_camera", [](KtNode* n) { KiNodeSetStr(n, "shutter_type", "curve"); }));
  // One segment carries all the open time, so its cumulative value is already 1.
  ASSERT_EQ(open.shutter_segments, 1);
  EXPECT_EQ(open.shutter_cdf[0], 1);
}

TEST_F(CameraTest, ShuttersPlaceSamplesInTime) {
  // Filled in by hand with no node behind it, since the box and triangle shutters need only the
  // type and the two times.
  CameraRecord r;
  r.shutter_start = 1;
  r.shutter_end = 3;
  for (float u : {0.0f, 0.1f, 0.3f, 0.6f, 0.9f}) {
    r.shutter_type = ShutterType::kBox;
    EXPECT_FLOAT_EQ(CameraSampleTime(r, u), 1 + 2 * u);
    r.shutter_type = ShutterType::kTriangle;
    // Checked by putting the result back into the cumulative open time. For u = 0.3, f is
    // sqrt(0.15), about 0.387, and 2f^2 gives 0.3 again.
    const float f = ShutterFraction(r, u);
    // The triangle's open time up to fraction f is 2f^2 before the middle.
    EXPECT_NEAR(f < 0.5f ? 2 * f * f : 1 - 2 * (1 - f) * (1 - f), u, 1e-6) << u;
  }
  // A ramp opening linearly from closed: the open time up to f is f^2.
  KtNode* ramp = Camera("persp_camera", [](KtNode* n) {
    KiNodeSetStr(n, "shutter_type", "curve");
    const KtPoint2 pts[2] = {{0, 0}, {1, 1}};
    KiNodeSetArray(n, "shutter_curve", KiArrayConvert(2, 1, KI_TYPE_POINT2, pts));
  });
  for (float u : {0.04f, 0.25f, 0.81f})
    EXPECT_NEAR(ShutterFraction(Record(ramp), u), std::sqrt(u), 1e-6) << u;
  // Open only in the middle half, with segments of no width at its edges: a uniform spread.
  KtNode* gate = Camera("persp_camera", [](KtNode* n) {
    KiNodeSetStr(n, "shutter_type", "curve");
    // The repeated x values make vertical edges, so equal neighbours are accepted where decreasing
    // ones are refused.
    const KtPoint2 pts[6] = {{0, 0}, {0.25f, 0}, {0.25f, 1}, {0.75f, 1}, {0.75f, 0}, {1, 0}};
    KiNodeSetArray(n, "shutter_curve", KiArrayConvert(6, 1, KI_TYPE_POINT2, pts));
  });
  // Segments without area must be skipped: u = 0 has to give 0.25, the moment of opening, and not
  // 0. At u = 0.9 the result is 0.7.
  for (float u : {0.0f, 0.2f, 0.5f, 0.9f})
    EXPECT_NEAR(ShutterFraction(Record(gate), u), 0.25f + 0.5f * u, 1e-6) << u;
  // With start and end equal, every sample falls on that one time.
  r.shutter_end = 1;
  EXPECT_EQ(CameraSampleTime(r, 0.7f), 1);
  // The interval is opened again so that the next check tests the option alone. The type is still
  // the triangle, which would put 0.7 at about 2.23, so 2.5 can only come from reference_time.
  r.shutter_end = 3;
  g_options->ignore_motion_blur = true;
  g_options->reference_time = 2.5f;
  EXPECT_EQ(CameraSampleTime(r, 0.7f), 2.5f);
}

// Before any camera exists both getters return 0. The test never assigns the camera it makes to
// the options, yet the getters read that camera's values.
TEST_F(CameraTest, ShutterGettersReadTheOptionsCamera) {
  EXPECT_EQ(KiCameraGetShutterStart(), 0);
  EXPECT_EQ(KiCameraGetShutterEnd(), 0);
  Camera("persp_camera", [](KtNode* n) {
    KiNodeSetFlt(n, "shutter_start", 0.25f);
    KiNodeSetFlt(n, "shutter_end", 0.75f);
  });
  EXPECT_EQ(KiCameraGetShutterStart(), 0.25f);
  EXPECT_EQ(KiCameraGetShutterEnd(), 0.75f);
  g_options->ignore_motion_blur = true;
  // Ignoring motion blur closes the interval, so the end reads as the start, 0.25.
  EXPECT_EQ(KiCameraGetShutterEnd(), 0.25f);
}

TEST_F(CameraTest, RecordQueriesOnOtherNodesAreHarmless) {
  KtNode* sphere = KiNode("sphere");
  KtMatrix m;
  // The casts give both entries one type, without which the braced list could not be deduced.
  for (const KtNode* n : {static_cast<const KtNode*>(nullptr), static_cast<const KtNode*>(sphere)}) {
    KiWorldToScreenMatrix(n, 0, m);
    ExpectMatrixNear(m, KI_M4_IDENTITY, 0, "not a camera");
    EXPECT_EQ(KiCameraGetLocalData(n), nullptr);
    EXPECT_EQ(CameraRecordOf(n), nullptr);
  }
  KiCameraUpdate(nullptr, true);
  KiCameraDestroy(sphere);
  // Destroying a camera's record keeps the node's disabled bit.
  KtNode* cam = Camera("ortho_camera");
  // The bit is set before the record is destroyed, so the last check fails if the destruction
  // clears more of the node's state than the record.
  KiNodeSetDisabled(cam, true);
  KiCameraDestroy(cam);
  EXPECT_EQ(CameraRecordOf(cam), nullptr);
  EXPECT_TRUE(KiNodeIsDisabled(cam));
}

}  // namespace
}  // namespace kivrel::testing
