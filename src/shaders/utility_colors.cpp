/*
 * Turns one quantity of the shading point into a display colour, chosen by the mode number given
 * to UtilityBaseColor. Vectors are remapped from [-1, 1] to [0, 1], identities such as names and
 * primitive numbers are hashed and passed to HashColor, and measures such as light counts and edge
 * lengths go through Ramp. The helpers keep no state between calls. Where a mode lacks its object
 * or mesh, a fixed colour or a zero hash stands in.
 */
#include "shaders/utility_colors.h"

#include <bit>
#include <cmath>

#include "ki/shader_globals_queries.h"
#include "math/hash.h"
#include "math/string_hash.h"
#include "math/vector.h"
#include "mesh/polymesh.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/shading_point.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

constexpr KtRGB kGrey = {0.5f, 0.5f, 0.5f};
constexpr KtRGB kBlack = {0, 0, 0}, kRed = {1, 0, 0}, kYellow = {1, 1, 0}, kGreen = {0, 1, 0},
                kBlue = {0, 0, 1};
constexpr uint32_t kPrimSeed = 0xDEADBF08u, kIdSeed = 0xDEADBF07u;

KtRGB Encoded(const KtVector& n) { return {n.x * 0.5f + 0.5f, n.y * 0.5f + 0.5f, n.z * 0.5f + 0.5f}; }

// The lookup3 mix of three words; its last word is the hash.
uint32_t Mix3(uint32_t a, uint32_t b, uint32_t c) {
  Lookup3Mix(a, b, c);
  return c;
}

const KtShapeData* ShapeOf(const KtShaderGlobals* sg) {
  return sg->object ? ShapeDataOf(sg->object) : nullptr;
}

uint32_t NameHash(const KtShaderGlobals* sg) {
  return sg->object ? SuperFastHash(ShapeHead(sg->object)->name.c_str()) : 0;
}

KtRGB Direction(const KtVector& d) { return Dot(d, d) > 0 ? Encoded(Normalize(d)) : kGrey; }

// Where the object-space point lies in the object's box, per axis; a flat axis gives 0.
KtRGB BoxPosition(const KtShaderGlobals* sg) {
  const KtShapeData* shape = ShapeOf(sg);
  if (!shape) return kGrey;
  const KtBBox& b = shape->local_bounds;
  // The extent is tested before the division, so a flat axis never divides by zero. Bounds of -2
  // to 2 put a coordinate of 1 at 3 * 0.25 = 0.75; points outside the bounds are not clamped.
  auto axis = [](float p, float lo, float hi) { return hi - lo > 0 ? (p - lo) * (1 / (hi - lo)) : 0.0f; };
  const KtPoint& p = sg->object_point;
  return {axis(p.x, b.min.x, b.max.x), axis(p.y, b.min.y, b.max.y), axis(p.z, b.min.z, b.max.z)};
}

int32_t UniformIndex(const KtShaderGlobals* sg) {
  const UserDataContext* c =
      sg->hit_data ? static_cast<const UserDataContext*>(sg->hit_data->user_data_context) : nullptr;
  return c ? c->prim : 0;
}

KtRGB PrimColor(const KtShaderGlobals* sg, uint32_t prim) {
  return HashColor(Mix3(kPrimSeed + NameHash(sg), kPrimSeed + prim, kPrimSeed));
}

// Sign and exponent of each coordinate: one colour per power-of-two cell of float precision.
KtRGB FloatGrid(const KtPoint& p) {
  auto cell = [](float x) { return std::bit_cast<uint32_t>(x) & 0xFF800000u; };
  return HashColor(Mix3(kPrimSeed + cell(p.x), kPrimSeed + cell(p.y), kPrimSeed + cell(p.z)));
}

// Rounding can push the dot product of two unit vectors slightly past 1, where acos would return
// NaN; the clamp prevents that.
float Acos(float x) { return std::acos(x < -1 ? -1 : (x > 1 ? 1 : x)); }

// Grey stripes every ten degrees of elevation of the reflected view, for judging how smooth a
// surface's curvature is.
KtRGB ReflectLines(const KtShaderGlobals* sg) {
  const KtVector r = Normalize(Reflect(sg->ray_dir, sg->normal));
  // a counts steps of ten degrees from the y axis, and f is folded into the distance to the
  // nearest step, 0 to 0.5. The smoothstep is black within 2 degrees of a step and white from 3
  // degrees on: 42.5 degrees gives a = 4.25, f = 0.25, s = 0.5 and g = 0.5.
  const float a = Acos(r.y) / 0.17453292f;
  float f = a - std::trunc(a);
  if (f > 0.5f) f = 1 - f;
  float s = (f - 0.2f) / 0.1f;
  s = s > 0 ? (s < 1 ? s : 1) : 0;
  const float g = s * s * (3 - 2 * s);
  return {g, g, g};
}

bool Degenerate(const KtVector& d) {
  // NaN has to be caught first, because the comparisons below are false for it and would report
  // the derivative as usable.
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) return true;
  return std::fabs(d.x) < 1e-4f && std::fabs(d.y) < 1e-4f && std::fabs(d.z) < 1e-4f;
}

KtRGB BadUVs(const KtShaderGlobals* sg) {
  return {Degenerate(sg->dp_du) ? 1.0f : 0.0f, 0, Degenerate(sg->dp_dv) ? 1.0f : 0.0f};
}

// The point's light list against the scene's lights: black for none, red for all.
KtRGB LightCount(const KtShaderGlobals* sg) {
  const Universe* u = TheUniverse();
  const int n = u && !(g_options && g_options->ignore_lights) ? int(u->lights.size()) : 0;
  const int k = sg->light_count;
  if (k <= 0) return kBlack;
  if (k >= n) return kRed;
  // Here 1 <= k < n, so n is at least 2 and the thresholds ascend strictly. With 5 lights m is 4
  // and they are 0, 1, 2, 3, 4, 5, so a count of 3 gives green.
  const float m = float(n - 1);
  const float t[] = {0, 1, 1 + 0.25f * m, 1 + 0.5f * m, 1 + 0.75f * m, float(n)};
  const KtRGB c[] = {kBlack, kBlue, {0, 0.5f, 0.1f}, kGreen, kYellow, kRed};
  return Ramp(float(k), t, c, 6);
}

KtRGB IdColor(const KtShaderGlobals* sg) {
  if (!sg->object) return kGrey;
  return HashColor(Mix3(kIdSeed + uint32_t(HitObjectId(sg)) + 1, kIdSeed, kIdSeed));
}

// How far bumping turned the normal away from the smooth one: blue for none, red for a right
// angle.
KtRGB BumpDifference(const KtShaderGlobals* sg) {
  static constexpr float t[] = {0, 0.25f, 0.5f, 0.75f, 1};
  static constexpr KtRGB c[] = {kBlue, {0, 0.5f, 1}, kGreen, kYellow, kRed};
  return Ramp(Acos(Dot(sg->normal, sg->normal_unbumped)) * 2 / 3.14159265f, t, c, 5);
}

// The hit polygon's edge length in pixels against the scale, on meshes only.
KtRGB EdgeLength(const KtShaderGlobals* sg, float scale) {
  static constexpr KtRGB c[] = {kRed, kYellow, kGreen, {0, 0.5f, 0.1f}, kBlue};
  // The scale must be positive for these to ascend as Ramp requires. An edge exactly scale pixels
  // long is green; shorter ones tend to red, longer ones to blue.
  const float t[] = {0.25f * scale, 0.5f * scale, scale, 4 * scale, 16 * scale};
  return Ramp(KiShaderGlobalsEdgeLength(sg), t, c, 5);
}

const PolyMesh* MeshOf(const KtShaderGlobals* sg) {
  const KtShapeData* shape = ShapeOf(sg);
  return shape && shape->kind == KI_SHAPE_POLYMESH ? static_cast<const PolyMesh*>(shape->kind_data) : nullptr;
}

KtRGB EdgeLengthColor(const KtShaderGlobals* sg) {
  return MeshOf(sg) ? EdgeLength(sg, 1) : KtRGB{0.7f, 0.7f, 0.7f};
}

// The edge length against the mesh's adaptive subdivision error.
KtRGB PixelErrorColor(const KtShaderGlobals* sg) {
  const PolyMesh* mesh = MeshOf(sg);
  // A mesh implies an object, so values is read only behind that test.
  const float e = mesh ? static_cast<const PolymeshNodeData*>(sg->object->values)->subdiv_adaptive_error : 0;
  return mesh && mesh->subdivide && e > 0 ? EdgeLength(sg, e) : KtRGB{0.7f, 0.7f, 0.7f};
}

KtRGB Grey(float g) { return {g, g, g}; }

}  // namespace

KtRGB HashColor(uint32_t h) {
  // The low byte lowers saturation from 0.95 to 0.5, the next byte lowers value from 1 to 0.5, and
  // the top 16 bits pick the hue. Hash 0 gives V = 1, S = 0.95 and H = 0, hence the red {1, 0.05,
  // 0.05}.
  const float V = 1 - 0.5f * float((h >> 8) & 0xFF) / 255;
  const float S = 0.95f - 0.45f * float(h & 0xFF) / 255;
  const float H = float(h >> 16) / 65536 * 6;
  const int i = int(H);
  const float f = H - float(i);
  const float p = V * (1 - S), q = V * (1 - S * f), t = V * (1 - S * (1 - f));
  // H stays below 6, so the default case is sector 5.
  switch (i) {
    case 0:
      return {V, t, p};
    case 1:
      return {q, V, p};
    case 2:
      return {p, V, t};
    case 3:
      return {p, q, V};
    case 4:
      return {t, p, V};
    default:
      return {V, p, q};
  }
}

KtRGB Ramp(float x, const float* t, const KtRGB* c, int n) {
  // Written as a negation so that a NaN also takes the first colour.
  if (!(x > t[0])) return c[0];
  if (x >= t[n - 1]) return c[n - 1];
  // x is now below the last threshold, so the search ends inside the array with t[i] > x >= t[i -
  // 1], and the divisor is positive even where thresholds repeat.
  int i = 1;
  while (!(t[i] > x)) ++i;
  return c[i - 1] + (x - t[i - 1]) / (t[i] - t[i - 1]) * (c[i] - c[i - 1]);
}

KtRGB UtilityBaseColor(int32_t mode, const KtShaderGlobals* sg) {
  switch (mode) {
    case kColorNg:
      return Encoded(sg->geo_normal);
    case kColorNs:
      return Encoded(sg->normal_unbumped);
    case kColorN:
      return Encoded(sg->normal);
    case kColorBary:
      return {sg->bary_u, sg->bary_v, 0};
    case kColorUV:
      return {sg->u, sg->v, 0};
    case kColorU:
      return Grey(sg->u);
    case kColorV:
      return Grey(sg->v);
    case kColorDpdu:
      return Direction(sg->dp_du);
    case kColorDpdv:
      return Direction(sg->dp_dv);
    case kColorP:
      return BoxPosition(sg);
    case kColorPrims:
      return PrimColor(sg, sg->prim_id);
    case kColorUniformId:
      return PrimColor(sg, uint32_t(UniformIndex(sg)));
    case kColorWire:
      // KiWireframe gives 0 on a line and 1 clear of it, so lines come out black on white. The
      // last argument selects triangle edges here and polygon edges in the next mode.
      return Grey(KiWireframe(sg, 1, true, 0));
    case kColorPolywire:
      return Grey(KiWireframe(sg, 1, true, 1));
    case kColorObj:
      return HashColor(NameHash(sg));
    case kColorEdgeLength:
      return EdgeLengthColor(sg);
    case kColorFloatGrid:
      return FloatGrid(sg->point);
    case kColorReflectLine:
      return ReflectLines(sg);
    case kColorBadUVs:
      return BadUVs(sg);
    case kColorNLights:
      return LightCount(sg);
    case kColorId:
      return IdColor(sg);
    case kColorBumpDiff:
      return BumpDifference(sg);
    case kColorPixelError:
      return PixelErrorColor(sg);
    default:
      return kGrey;
  }
}

}  // namespace kivrel
