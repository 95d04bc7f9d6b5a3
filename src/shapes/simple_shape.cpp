/*
 * Supplies the shared, non-template part of the analytic shapes: initialisation with statistics,
 * the user-data context, and small geometric helpers. SimpleInitialize runs the common
 * initialisation first and then books the shape as one element in the "simple" row, the same row
 * CountSimpleAccel uses when an accelerator is created. Both skip the bookkeeping when there are
 * no thread statistics.
 */
#include "shapes/simple_shape.h"

#include <cmath>

#include "core/mem_pool.h"
#include "math/bbox.h"
#include "scene/user_params.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

GeometryRecord* SimpleRow(ThreadStats* s) { return &s->geometry[GeometryRecord::kSimple]; }

uint64_t UserParamMemory(const KtNode* node) { return NodeUserParamBytes(node); }

}  // namespace

void CountSimpleAccel(uint64_t bytes) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  StatAdd<uint32_t>(s, SimpleRow(s)->hit, 1);
  std::atomic_ref<uint64_t>(s->accel_memory).fetch_add(bytes, std::memory_order_relaxed);
}

// An instance may carry no user entries itself yet inherit them from its source, so both nodes are
// asked; null means there are none or no pool to build in.
void* SimpleUserDataContext(const KtNode* node, uint32_t, MemPool* pool, float, float) {
  const KtNode* parent = NodeInstanceSource(node);
  const bool own = node->m_num_user_entries > 0;
  const bool inherited = parent && parent->m_num_user_entries > 0;
  if ((!own && !inherited) || !pool) return nullptr;
  // Nothing is interpolated on an analytic shape: no terms, primitive 0.
  return MakeUserDataContext(pool, 0, 0);
}

void SimpleInitialize(KtNode* node, uint8_t kind) {
  ShapeCommonInit(node, kind, nullptr, 1, 0, 0);
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord* g = SimpleRow(s);
  StatAdd<uint32_t>(s, g->objects, 1);
  StatLower(s, g->min_elements, 1u);
  StatMax<uint32_t>(s, g->max_elements, 1);
  StatAdd<uint64_t>(s, g->elements, 1);
  StatAdd<uint64_t>(s, g->init_memory, UserParamMemory(node));
}

// With n = (0, 0, 1) and r = 2 the reaches are 2, 2 and 0, a flat box across z. A zero n has no
// direction, so the full r is used on each axis, which encloses the circle however it faces.
KtBBox CircleBox(const KtPoint& c, const KtVector& n, double r) {
  const double x = n.x, y = n.y, z = n.z, len2 = x * x + y * y + z * z;
  // A reach a few units of 2^-52 too short is made up by the margin.
  auto reach = [&](double a, double b) {
    return len2 > 0 ? r * std::sqrt((a * a + b * b) / len2) * (1 + 0x1p-48) : r;
  };
  const double e[3] = {reach(y, z), reach(x, z), reach(x, y)};
  return {{FloatDown(c.x - e[0]), FloatDown(c.y - e[1]), FloatDown(c.z - e[2])},
          {FloatUp(c.x + e[0]), FloatUp(c.y + e[1]), FloatUp(c.z + e[2])}};
}

void NoUvAtHit(const KtNode*, uint32_t, float*, float*, float, float, HitData*) {}

KtVector Normalize(const KtVector& v) {
  const float len = std::sqrt(Dot(v, v));
  return len > 0 ? KtVector{v.x / len, v.y / len, v.z / len} : KtVector{0, 0, 0};
}

}  // namespace kivrel
