// The shading services that a shader or a host calls outside the bucket loop: occlusion,
// irradiance and radiance at a point of a small scene, after a free-mode render has prepared
// the scene and the records of worker slot 0. Every expected value follows from the geometry.
#define KI_TEST_FUNCTION ki_function

#include <limits>

#include "ki/array.h"
#include "ki/light.h"
#include "ki/math.h"
#include "ki/node.h"
#include "ki/sampler.h"
#include "ki/session.h"
#include "ki/shader.h"
#include "ki/universe.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

KtNode* Sphere(float x, float y, float z, float radius) {
  KtNode* sphere = KiNode("sphere");
  KiNodeSetPnt(sphere, "center", x, y, z);
  KiNodeSetFlt(sphere, "radius", radius);
  return sphere;
}

// Checks every channel of a colour against one expected value.
void AssertGrey(const char* function, const char* expected_text, const char* const channel_texts[3],
                double expected, KtRGB c, double tolerance) {
  const float channels[3] = {c.r, c.g, c.b};
  for (int i = 0; i < 3; ++i)
    AssertDblEquals("?", function, expected_text, channel_texts[i], expected, double(channels[i]), tolerance);
}

constexpr const char* kOccTexts[3] = {"occ.r", "occ.g", "occ.b"};
constexpr const char* kIrradianceTexts[3] = {"E.r", "E.g", "E.b"};
constexpr const char* kShadowTexts[3] = {"L1.r", "L1.g", "L1.b"};
constexpr const char* kLitTexts[3] = {"L2.r", "L2.g", "L2.b"};

// Where a row leaves the shading object to the row before, it names that object again.
enum class Shading { kSphereA, kSphereB, kNone };

struct OcclusionRow {
  Shading object;
  KtPoint p;
  KtVector n;
  const char* expected_text;
  double expected;
  double tolerance;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// Spheres A (radius 1) and B (radius 0.5) share the origin. Open sky above A gives 0, a point
// inside A gives 1 whatever the object, the equator of A with a tangent normal is half
// covered, and a normal that is zero or not finite gives 0 without tracing.
constexpr OcclusionRow kOcclusionRows[] = {
    {Shading::kSphereA, {0, 1, 0}, {0, 1, 0}, "0.0", 0.0, 1e-6},
    {Shading::kSphereB, {0, 0.5f, 0}, {0, 1, 0}, "1.0", 1.0, 1e-6},
    {Shading::kNone, {1, 0, 0}, {0, 1, 0}, "0.5", 0.5, 0.01},
    {Shading::kNone, {0, 0.5f, 0}, {0, 1, 0}, "1.0", 1.0, 1e-6},
    {Shading::kNone, {0, 0.5f, 0}, {0, 0, 0}, "0.0", 0.0, 1e-6},
    {Shading::kNone, {0, 0.5f, 0}, {kInf, kInf, kInf}, "0.0", 0.0, 1e-6},
};

void PlaceContext(KtShaderGlobals* sg, KtNode* object, const KtPoint& p, const KtVector& n) {
  if (!sg) return;
  sg->object = object;
  sg->point = sg->object_point = p;
  sg->normal = sg->normal_facing = sg->geo_normal = sg->geo_normal_facing = sg->normal_unbumped = n;
}

KI_SELFTEST(OcclusionTestFreeCalls) {
  KtNode* sphere_a = Sphere(0, 0, 0, 1.0f);
  KtNode* sphere_b = Sphere(0, 0, 0, 0.5f);
  KiRender(KI_RENDER_MODE_FREE);

  KtSampler* sampler = KiSampler(4, 2);
  KtShaderGlobals* sg = KiShaderGlobals();
  for (const OcclusionRow& row : kOcclusionRows) {
    KtNode* const objects[] = {sphere_a, sphere_b, nullptr};
    PlaceContext(sg, objects[int(row.object)], row.p, row.n);
    // A context that could not be made fails the row rather than reach the service.
    const KtRGB occ =
        sg ? KiOcclusion(&row.n, &row.n, sg, 0, 100, 1.0f, 0, sampler, nullptr) : KtRGB{-1, -1, -1};
    AssertGrey(ki_function, row.expected_text, kOccTexts, row.expected, occ, row.tolerance);
  }
  KiShaderGlobalsDestroy(sg);
  KiSamplerDestroy(sampler);
}

// A sphere under a point light on the line of its top normal.
void IrradianceAtTopOfSphere(const char* function) {
  const KtPoint p = {0, 1, 0};
  const KtVector n = {0, 1, 0};
  const KtRGB E = KiIrradiance(&p, &n, 0, 0);
  AssertGrey(function, "KI_ONEOVERPI", kIrradianceTexts, double(KI_ONEOVERPI), E, 1e-6);
}

KtNode* LightAboveSphere(const char* decay, float intensity) {
  Sphere(0, 0, 0, 1.0f);
  KtNode* light = KiNode("point_light");
  KiNodeSetPnt(light, "position", 0, 10, 0);
  KiNodeSetStr(light, "decay_type", decay);
  KiNodeSetFlt(light, "intensity", intensity);
  return light;
}

// With constant decay the light arrives along the normal with its intensity, 1.
KI_SELFTEST(IrradianceTestFreeCalls) {
  LightAboveSphere("constant", 1.0f);
  KiRender(KI_RENDER_MODE_FREE);
  IrradianceAtTopOfSphere(ki_function);
}

// With quadratic decay over the 9 units to the point, 81 arrives as 1. The first camera node
// becomes the scene's camera without any options parameter.
KI_SELFTEST(IrradianceTestFreeCallWithCamera) {
  LightAboveSphere("quadratic", 81.0f);
  KtNode* cam = KiNode("persp_camera");
  KI_ASSERT_NOT_NULL(KiUniverseGetCamera());
  KI_ASSERT_PTR_EQUALS(cam, KiUniverseGetCamera());
  KiRender(KI_RENDER_MODE_FREE);
  IrradianceAtTopOfSphere(ki_function);
}

// The square of side 20 in the plane z = 0, facing +z, with the given shader.
KtNode* SquareMesh(KtNode* shader) {
  KtArray* vlist = KiArrayAllocate(4, 1, KI_TYPE_POINT);
  const KtPoint corners[] = {{-10, -10, 0}, {-10, 10, 0}, {10, 10, 0}, {10, -10, 0}};
  for (uint32_t i = 0; i < 4; ++i) KiArraySetPntFunc(vlist, i, corners[i], "?", 0);
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetArray(mesh, "vlist", vlist);
  KiNodeSetArray(mesh, "nlist", KiArray(1, 1, KI_TYPE_VECTOR, KtVector{0, 0, 1}));
  KiNodeSetArray(mesh, "vidxs", KiArray(4, 1, KI_TYPE_UINT, 0, 1, 2, 3));
  KiNodeSetArray(mesh, "nidxs", KiArray(4, 1, KI_TYPE_UINT, 0, 0, 0, 0));
  KiNodeSetArray(mesh, "nsides", KiArray(1, 1, KI_TYPE_UINT, 4));
  KiNodeSetPtr(mesh, "shader", shader);
  return mesh;
}

// A white diffuse square lit straight down by a distant light of intensity 1 reflects 1/pi;
// under the sphere that hangs above its centre it is black.
KI_SELFTEST(RadianceTestFreeCalls) {
  KtNode* standard = KiNode("standard");
  KiNodeSetFlt(standard, "Kd", 1.0f);
  KiNodeSetFlt(standard, "Ks", 0.0f);
  KiNodeSetRGB(standard, "Ks_color", 1, 1, 1);
  KtNode* flat = KiNode("flat");
  KiNodeSetRGB(flat, "color", 0, 1, 0);
  KtNode* mesh = SquareMesh(standard);
  KtNode* blocker = Sphere(0, 0, 5, 1.0f);
  KiNodeSetPtr(blocker, "shader", flat);
  KtNode* light = KiNode("distant_light");
  KiNodeSetFlt(light, "intensity", 1.0f);
  KiRender(KI_RENDER_MODE_FREE);

  const KtVector up = {0, 0, 1};
  const KtPoint centre = {0, 0, 0};
  const KtRGB L1 = KiRadiance(&centre, &up, &up, mesh, 0, 0.5f, 0.5f, standard, 0, 0);
  AssertGrey(ki_function, "0.0", kShadowTexts, 0.0, L1, 1e-6);
  const KtPoint corner = {10, 10, 0};
  const KtRGB L2 = KiRadiance(&corner, &up, &up, mesh, 0, 1.0f, 1.0f, standard, 0, 0);
  AssertGrey(ki_function, "KI_ONEOVERPI", kLitTexts, double(KI_ONEOVERPI), L2, 1e-6);
}

}  // namespace

void AddShadingTests(TestSuite* suite) {
  AddTest(suite, OcclusionTestFreeCalls);
  AddTest(suite, IrradianceTestFreeCalls);
  AddTest(suite, IrradianceTestFreeCallWithCamera);
  AddTest(suite, RadianceTestFreeCalls);
}

}  // namespace kivrel::selftest
