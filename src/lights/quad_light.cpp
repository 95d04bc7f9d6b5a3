// quad_light: the node type. Update carries the corners into world space, squares corners
// that are nearly right angles and holds the importance map of a textured colour; the set-up
// job before rendering builds that map and derives the light's reach from its energy.
#include "lights/quad_light.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "ki/link.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "lights/light_color.h"
#include "math/vector.h"
#include "scene/link.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "trace/shader_eval.h"

namespace kivrel {
namespace {

// Cosines of a corner angle: below the first the corner is taken as square, up to the second
// it is squared, beyond it the quad is refused.
constexpr float kSquareCosine = 0.0001f;
constexpr float kSquaredCosine = 0.0009999999f;

void Parameters(KtList* params, KtMetaDataStore* mds) {
  DeclareLightTypeMetadata(mds, kQuadLightStructSize);
  KiNodeParamArray(params, offsetof(QuadLightValues, vertices), "vertices",
                   KiArray(4, 1, KI_TYPE_POINT, KtPoint{-1, -1, 0}, KtPoint{-1, 1, 0}, KtPoint{1, 1, 0},
                           KtPoint{1, -1, 0}));
  DeclareDecayType(params, offsetof(QuadLightValues, decay_type));
  KiNodeParamInt(params, offsetof(QuadLightValues, resolution), "resolution", 512);
}

void Initialize(KtNode* node, void*) {
  ResetLightHead(MutableLightDataOf(node), kLightQuad);
  if (void* local = LightLocalCreate(node, sizeof(QuadLightLocal))) new (local) QuadLightLocal;
}

void ReleaseMap(QuadLightLocal* local) {
  ImportanceMapRelease(local->map);
  local->map = nullptr;
  local->energy_checked.store(false, std::memory_order_relaxed);
  local->active.store(true, std::memory_order_relaxed);
}

void Finish(KtNode* node) {
  QuadLightLocal* local = QuadLocal(node);
  if (!local) return;
  ReleaseMap(local);
  KiArrayDestroy(local->world_corners);
  local->~QuadLightLocal();
  LightLocalDestroy(node);
}

KtVector Unit(const KtVector& v) {
  const float len = Length(v);
  return len > 0 ? v / len : KtVector{0, 0, 0};
}

// Walks the four corners of one key, squaring corners that are nearly right angles; false,
// with the error, when a corner is far from square.
bool SquareCorners(const KtNode* node, KtPoint* c) {
  for (int j = 0; j < 4; ++j) {
    const KtPoint a = c[j], b = c[(j + 1) % 4], cc = c[(j + 2) % 4];
    const KtVector e1 = a - b, e2 = cc - b;
    const float cosine = std::fabs(Dot(Unit(e1), Unit(e2)));
    if (cosine < kSquaredCosine) {
      if (cosine > kSquareCosine) {
        const KtVector d = Unit(Cross(Cross(e1, e2), e1)) * Length(e2);
        c[(j + 2) % 4] = b + d;
        c[(j + 3) % 4] = a + d;
      }
      continue;
    }
    KiMsgError("%s: non-rectangular quad lights are not supported", NodeName(node));
    return false;
  }
  return true;
}

// The world corners of every key; false when a key is not a rectangle or the corners cannot
// be read.
bool UpdateCorners(KtNode* node, QuadLightLocal* local) {
  const QuadLightValues* v = QuadValues(node);
  KiArrayDestroy(local->world_corners);
  local->world_corners = TransformLightArray(node, "vertices", v->vertices, v->head.params.matrix,
                                             LightArrayKind::kPoints, true);
  KtArray* world = local->world_corners;
  if (!world) return false;
  if (world->nelements != 4) {
    KiMsgError("%s: a quad light needs 4 vertices a key, not %u", NodeName(node), world->nelements);
    KiArrayDestroy(world);
    local->world_corners = nullptr;
    return false;
  }
  auto* corners = static_cast<KtPoint*>(world->data);
  bool ok = true;
  for (uint32_t k = 0; k < world->nkeys; ++k) ok = SquareCorners(node, corners + 4 * k) && ok;
  if (world->nkeys == 1) {
    for (int i = 0; i < 4; ++i) local->shape.p[i] = corners[i];
    QuadGeometryCompute(&local->shape);
  }
  return ok;
}

ImportanceMapKey ColorKey(const KtNode* node, int32_t resolution) {
  ImportanceMapKey key;
  key.key_resolution = resolution;
  if (KtNode* whole = FindNodeLink(node, "color", nullptr)) {
    key.key_r = key.key_g = key.key_b = reinterpret_cast<uintptr_t>(whole);
    return key;
  }
  key.key_r = reinterpret_cast<uintptr_t>(FindNodeLink(node, "color.r", nullptr));
  key.key_g = reinterpret_cast<uintptr_t>(FindNodeLink(node, "color.g", nullptr));
  key.key_b = reinterpret_cast<uintptr_t>(FindNodeLink(node, "color.b", nullptr));
  return key;
}

// A held map serves on while it stands for the current colour links and resolution and has
// not been flushed; a map not built yet waits for its first build.
bool MapStillServes(const QuadLightLocal* local, const ImportanceMapKey& key) {
  const ImportanceMap* map = local->map;
  if (!local->importance || !(map->key == key) || map->stale.load(std::memory_order_acquire)) return false;
  if (!map->allocated.load(std::memory_order_acquire)) return true;
  return ImportanceMapReady(map) && map->resolution == key.key_resolution;
}

void UpdateImportance(KtNode* node, QuadLightLocal* local) {
  const QuadLightValues* v = QuadValues(node);
  const KtNodeEntry* entry = node->getNodeEntry();
  const KtParamEntry* color = NodeEntryFindParam(entry, KtString("color"));
  local->color_index = color ? color->index : 0;
  local->color_linked = color && ParamIsLinked(node, color->index);
  local->importance = v->resolution >= 1 && local->color_linked && (v->head.light_flags & LIGHT_ENABLED);
  const ImportanceMapKey key = ColorKey(node, v->resolution);
  if (local->map && !MapStillServes(local, key)) ReleaseMap(local);
  if (!local->importance || local->map) return;
  local->key = key;
  local->map = ImportanceMapCacheAcquire(key);
  // Without a map (memory ran out) every sample runs the shader.
  if (!local->map) local->importance = false;
}

void Update(KtNode* node, void*) {
  QuadLightLocal* local = QuadLocal(node);
  if (!local) return;
  UpdateLightCommon(node, true, false, &local->common);
  if (!UpdateCorners(node, local)) return;
  UpdateImportance(node, local);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};

}  // namespace

void QuadGeometryCompute(QuadGeometry* g) {
  const KtVector e1 = g->p[1] - g->p[0], e3 = g->p[3] - g->p[0];
  g->e1 = e1;
  g->e3 = e3;
  g->e1_len2 = Dot(e1, e1);
  g->e3_len2 = Dot(e3, e3);
  QuadGeometryEdgeFrame(g);
  const KtVector n = Cross(e1, e3);
  g->inv_area = 1.0f / Length(n);
  g->normal = n * g->inv_area;
  g->plane_offset = -Dot(g->normal, g->p[0]);
  const KtPoint centre = (g->p[0] + g->p[1] + g->p[2] + g->p[3]) * 0.25f;
  const float half_sides = Length(g->p[0] - g->p[1]) / 2 + Length(g->p[3] - g->p[0]) / 2;
  g->back_centre = centre - g->normal * (0.15f * half_sides);
}

KtRGB QuadLightTexel(void* user_data, uint8_t tid, float u, float v, float du, float dv) {
  const auto* node = static_cast<const KtNode*>(user_data);
  const LightData* head = LightDataOf(node);
  const QuadLightLocal* local = QuadLocal(node);
  if (!local->color_linked) return head->linear_color;
  KtShaderGlobals sg;
  LightTexelContext(&sg, tid, KI_CTX_SURFACE);
  sg.u = u;
  sg.v = v;
  sg.du_dx = du;
  sg.dv_dy = dv;
  return EvalLightColor(node, local->color_index, &sg, head->linear_color);
}

bool QuadLightEnsureImportance(const KtNode* node, uint8_t tid) {
  QuadLightLocal* local = QuadLocal(node);
  if (!local->importance || !local->map) return true;
  ImportanceMap* map = local->map;
  if (!ImportanceMapReady(map) && !ImportanceMapBuild(map, QuadValues(node)->resolution, nullptr,
                                                      QuadLightTexel, node, const_cast<KtNode*>(node), tid)) {
    if (map->failed.load(std::memory_order_acquire)) local->active.store(false, std::memory_order_release);
    return false;
  }
  if (!local->energy_checked.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(local->lock);
    if (!local->energy_checked.load(std::memory_order_relaxed)) {
      const float e = map->average_energy;
      const bool dark = !(e > 0) || e >= 999999995904.0f;
      if (dark)
        KiMsgWarning("[%s] %s quad light disabling light due to null energy",
                     node->getNodeEntry()->name.c_str(), NodeName(node));
      local->active.store(!dark, std::memory_order_release);
      local->energy_checked.store(true, std::memory_order_release);
    }
  }
  return local->active.load(std::memory_order_acquire);
}

// The reach R is where the light falls below the low-light threshold; its influence box holds
// a cube around each corner, pushed forward, of the size that the reach leaves past the
// rectangle's own extent.
void QuadLightSetupJob(KtNode* node, uint8_t tid) {
  QuadLightLocal* local = QuadLocal(node);
  LightData* head = MutableLightDataOf(node);
  if (!local || !local->world_corners) return;
  QuadLightEnsureImportance(node, tid);
  const float e = local->map && ImportanceMapReady(local->map) ? local->map->average_energy : 1.0f;
  float reach = 1e30f;
  const float threshold = g_options ? g_options->low_light_threshold : 0.0f;
  if (threshold != 0 && !(head->light_flags & LIGHT_NO_DECAY)) {
    const KtRGB& c = head->linear_color;
    const float m = std::fmax(std::fabs(e * c.r), std::fmax(std::fabs(e * c.g), std::fabs(e * c.b)));
    reach = m * std::fabs(head->scaled_intensity) / threshold;
  }
  KtBBox box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  float largest = 0;
  const KtArray* world = local->world_corners;
  const auto* corners = static_cast<const KtPoint*>(world->data);
  for (uint32_t k = 0; k < world->nkeys; ++k) {
    if (world->nkeys > 1) {
      for (int i = 0; i < 4; ++i) local->shape.p[i] = corners[4 * k + i];
      QuadGeometryCompute(&local->shape);
    }
    const float area = 1.0f / local->shape.inv_area;
    float x = head->params.normalize ? reach - area * 0.31830987f : area * (reach - 0.31830987f);
    x = std::fmax(x, 0.0f);
    const float s = std::sqrt(x);
    for (int i = 0; i < 4; ++i) {
      const KtPoint q = corners[4 * k + i] + local->shape.normal * (0.4387f * s);
      const KtVector half = {0.6204f * s, 0.6204f * s, 0.6204f * s};
      box.min = Componentwise(box.min, q - half, [](float a, float b) { return std::fmin(a, b); });
      box.max = Componentwise(box.max, q + half, [](float a, float b) { return std::fmax(a, b); });
    }
    largest = std::fmax(largest, x);
  }
  head->reach_squared = largest;
  head->influence_box = box;
}

extern const KtNodeMethods kQuadLightMethods;
const KtNodeMethods kQuadLightMethods = {&kCommon, &kQuadLightSampling};

}  // namespace kivrel
