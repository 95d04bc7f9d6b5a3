// implicit: the surface where a scalar field, computed by a shader node, crosses "threshold"
// inside the box ["min", "max"]. Rays march through the box evaluating the field; the normal
// is the field's gradient by forward differences. The shape keeps nothing beyond its values.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "core/crash.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "ki/shader_globals.h"
#include "math/bbox.h"
#include "scene/metadata_store.h"
#include "shapes/simple_shape.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

enum Solver : uint8_t { kUniform = 0, kLevelSet = 1 };
const char* kSolvers[] = {"uniform", "levelset", nullptr};

struct ImplicitValues {
  KtShapeValueHead head;
  KtNode* field;
  float threshold;
  uint32_t samples;
  uint8_t solver;
  KtPoint min;
  KtPoint max;
};

// Below this the level-set march takes the field as met, and it records its hits this far
// before the sample that met it.
constexpr double kLevelSetEpsilon = 0.00001;
constexpr float kGradientStep = 0.00001f;
// A march looks at the render's stop once every this many steps.
constexpr uint32_t kStopCheckSteps = 4096;

// The most steps a uniform march takes. The march adds its step to a single-precision point,
// whose coordinates across the box are about 2^24 float spacings apart: a step much finer than
// that no longer moves the point, so more steps only evaluate the same places again, at a cost
// of one field evaluation each for every ray that crosses the box.
constexpr uint32_t kMaxUniformSamples = 1u << 24;

uint32_t MarchSamples(const ImplicitValues* v) { return std::min(v->samples, kMaxUniformSamples); }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamNode(params, offsetof(ImplicitValues, field), "field", nullptr);
  KiNodeParamFlt(params, offsetof(ImplicitValues, threshold), "threshold", 0.0f);
  KiNodeParamUInt(params, offsetof(ImplicitValues, samples), "samples", 10);
  KiNodeParamEnum(params, offsetof(ImplicitValues, solver), "solver", kUniform, kSolvers);
  KiNodeParamPnt(params, offsetof(ImplicitValues, min), "min", -0.5f, -0.5f, -0.5f);
  KiNodeParamPnt(params, offsetof(ImplicitValues, max), "max", 0.5f, 0.5f, 0.5f);
  // No "_supports_rebuild": the shape's values are read afresh by every ray.
  MetaDataSetInt(mds, KtString(), ks::_struct_size, int(sizeof(ImplicitValues)));
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, int(sizeof(KtShapeValueHead)));
}

// The field node when it can be run as a shader; anything else gives a surface that no ray
// meets.
KtNode* FieldShader(const ImplicitValues* v) {
  KtNode* field = v->field;
  const KtNodeEntry* e = field ? field->getNodeEntry() : nullptr;
  return e && e->type == KI_NODE_SHADER ? field : nullptr;
}

// One series of field evaluations (one ray, or one normal) on a context of its own.
class Field {
 public:
  Field(KtNode* shader, float threshold, uint8_t tid, float time) : shader_(shader), threshold_(threshold) {
    ShaderGlobalsReset(&sg_);
    sg_.tid = tid;
    sg_.time = time;
  }
  // The field's value less the threshold at an object-space point.
  float at(const KtPoint& p) {
    sg_.point = p;
    sg_.object_point = p;
    EvaluateShaderNode(shader_, &sg_);
    return sg_.out.FLT - threshold_;
  }

 private:
  KtShaderGlobals sg_;
  KtNode* shader_;
  float threshold_;
};

// A NaN field counts as inside.
bool Outside(float f) { return f >= 0; }

// The implicit whose field this thread is marching. A field that traces rays (a surface shader
// with a mirror lobe, say) would meet the implicit again and march its field again, without
// end: rays that a field traces meet no implicit surface.
thread_local const KtNode* t_marching = nullptr;
std::atomic<bool> g_warned_tracing_field{false};

class Marching {
 public:
  explicit Marching(const KtNode* implicit) : outer_(t_marching) { t_marching = implicit; }
  ~Marching() { t_marching = outer_; }
  Marching(const Marching&) = delete;
  Marching& operator=(const Marching&) = delete;

 private:
  const KtNode* outer_;
};

// A ray traced from inside a field's march.
bool TracedByField() {
  if (!t_marching) return false;
  if (!g_warned_tracing_field.exchange(true, std::memory_order_relaxed)) {
    const auto* v = ShapeValues<ImplicitValues>(t_marching);
    KiMsgWarning("[implicit] %s: field %s traces rays, which meet no implicit surface", NodeName(t_marching),
                 NodeName(v->field));
  }
  return true;
}

struct Implicit {
  static void Intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
    const ImplicitValues* v = ShapeValues<ImplicitValues>(obj->node);
    KtNode* shader = FieldShader(v);
    if (!shader || TracedByField()) return;
    const KtBBox box = {v->min, v->max};
    float t0 = ray->mindist, t1 = hits->max_t;
    if (!BBoxRayIntersect(&ray->origin, &ray->dir, &box, &t0, &t1)) return;
    const double t_start = std::max(ray->mindist, t0), t_end = t1;
    if (!(t_end > t_start)) return;
    Field field(shader, v->threshold, ray->tid, ray->time);
    double t_hit;
    const Marching marching(obj->node);
    if (March(field, v, ray, t_start, t_end, &t_hit)) RecordSurfaceHit(hits, ray, obj, 0, float(t_hit), 0, 0);
  }

  // The first crossing of the surface along the ray within [t_start, t_end), if any.
  static bool March(Field& field, const ImplicitValues* v, const IsectRay* ray, double t_start, double t_end,
                    double* t_hit) {
    const bool level_set = v->solver == kLevelSet;
    const KtVector& d = ray->dir;
    KtPoint p = {ray->origin.x + float(t_start) * d.x, ray->origin.y + float(t_start) * d.y,
                 ray->origin.z + float(t_start) * d.z};
    float f = field.at(p);
    const bool start_outside = Outside(f);
    double dt = (t_end - t_start) / double(MarchSamples(v));
    double t = t_start, t_prev = t_start;
    for (uint32_t n = 1;; ++n) {
      if (Outside(f) != start_outside) {
        *t_hit = level_set ? t - kLevelSetEpsilon : t_prev;
        return true;
      }
      if (level_set) {
        if (double(f) < kLevelSetEpsilon) {
          *t_hit = t - kLevelSetEpsilon;
          return true;
        }
        dt = std::min(double(f), 1.0);
      }
      const float step = float(dt);
      p = {p.x + step * d.x, p.y + step * d.y, p.z + step * d.z};
      t_prev = t;
      t += dt;
      // A step too small to move t on (a far box, a huge sample count) would never end.
      if (!(t < t_end) || !(t > t_prev)) return false;
      if (n % kStopCheckSteps == 0 && RenderStopping()) return false;
      f = field.at(p);
    }
  }
};

void ShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint* p,
                     KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*, uint8_t tid, float time,
                     HitData*) {
  const ImplicitValues* v = ShapeValues<ImplicitValues>(hit->robj.node);
  KtNode* shader = FieldShader(v);
  *geo_normal = *normal = KtVector{0, 0, 0};
  if (!shader) return;
  Field field(shader, v->threshold, tid, time);
  const float f0 = field.at(*p);
  KtPoint q = *p;
  q.x += kGradientStep;
  const float fx = field.at(q);
  q.x -= kGradientStep;
  q.y += kGradientStep;
  const float fy = field.at(q);
  q.y -= kGradientStep;
  q.z += kGradientStep;
  const float fz = field.at(q);
  const KtVector g = {fx - f0, fy - f0, fz - f0};
  *geo_normal = *normal = Normalize(g);
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const ImplicitValues* v = ShapeValues<ImplicitValues>(node);
  *out = KtBBox{v->min, v->max};
}

void Initialize(KtNode* node, void*) {
  if (!FieldShader(ShapeValues<ImplicitValues>(node)))
    KiMsgWarning("%s: implicit \"field\" is not a shader node -- the surface will not be hit",
                 NodeName(node));
  SimpleInitialize(node, KI_SHAPE_IMPLICIT);
}

// Once a render: a count the uniform march cannot take as it is.
void WarnSamples(const KtNode* node, const ImplicitValues* v) {
  if (v->solver != kUniform) return;
  if (v->samples == 0)
    KiMsgWarning("%s: implicit \"samples\" 0 is below 1 -- the surface will not be hit", NodeName(node));
  else if (v->samples > kMaxUniformSamples)
    KiMsgWarning("%s: implicit \"samples\" %u is more than a march can resolve -- using %u", NodeName(node),
                 v->samples, kMaxUniformSamples);
}

void Update(KtNode* node, void* values) {
  WarnSamples(node, ShapeValues<ImplicitValues>(node));
  ShapeCommonUpdateMethod(node, values);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, nullptr};
const KtShapeMethods kShape = {ShadingGeometry, Bounds, NoUvAtHit, SimpleUserDataContext,
                               SimpleCreateAccel<Implicit>};

}  // namespace

extern const KtNodeMethods kImplicitMethods;
const KtNodeMethods kImplicitMethods = {&kCommon, &kShape};

}  // namespace kivrel
