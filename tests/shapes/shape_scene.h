// A session with shapes prepared as render setup prepares them, and rays cast at its root
// through the accelerators.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "accel/accel.h"
#include "accel/hit_list.h"
#include "core/mem_pool.h"
#include "ki.h"
#include "math/matrix.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"
#include "shapes/transform_keys.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel::testing {

struct Hit {
  bool hit = false;
  float t = 0, u = 0, v = 0;
  KtNode* node = nullptr;
  KtVector normal = {0, 0, 0};  // world space, unit
};

class ShapeScene : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(0);
    pool_ = MemPoolCreate(1 << 16);
  }
  void TearDown() override {
    MemPoolDestroy(pool_);
    KiEnd();
  }

  // Initialises every node with the root last, then updates them all, as a render does; a
  // second call is the next render.
  void Prepare() {
    Universe* u = TheUniverse();
    for (KtNode* n : UniverseNodeSnapshot(u))
      if (NodeStateOf(n) == uint8_t(NodeState::kUpdated)) n->state.store(uint8_t(NodeState::kInitialized));
    for (KtNode* n : UniverseNodeSnapshot(u))
      if (n != u->root) InitializeNode(n);
    InitializeNode(u->root);
    for (KtNode* n : UniverseNodeSnapshot(u))
      if (n != u->root) UpdateNode(n);
    UpdateNode(u->root);
  }

  KtShapeData* Root() const { return ShapeDataOf(TheUniverse()->root); }

  // The nearest hit of a world ray.
  Hit Trace(KtPoint o, KtVector d, float time = 0) {
    MemPoolScope scope(pool_);
    IsectRay ray;
    ray.origin = o;
    ray.dir = d;
    ray.time = time;
    ray.type = KI_RAY_CAMERA;
    ComputeReciprocals(&ray);
    HitList* list = HitListCreate(pool_, 4, 1e30f, true);
    ObjectRef ref;
    ref.node = TheUniverse()->root;
    ref.pool = pool_;
    GetOrCreateAccel(ref.node, 0);
    Hit h;
    if (!Root() || !Root()->accel) return h;
    Root()->accel->intersect(&ref, &ray, list);
    if (list->count == 0) return h;
    const HitEntry& e = list->entries()[0];
    h = {true, e.t, e.u, e.v, e.robj.node, Normal(e, o, d, time)};
    return h;
  }

  // The shape's own normal of a hit, carried to world space as hit shading carries it.
  static KtVector Normal(const HitEntry& e, KtPoint o, KtVector d, float time) {
    KtMatrix m, inv;
    LocalMatrixAtTime(e.robj.node, m, inv, time);
    const KtPoint pw = {o.x + e.t * d.x, o.y + e.t * d.y, o.z + e.t * d.z};
    const KtPoint po = TransformPoint(inv, pw);
    KtVector ng, n, du, dv;
    ShapeMethodsOf(e.robj.node)->shadingGeometry(&d, &inv, &e, &po, &ng, &n, &du, &dv, 0, time, nullptr);
    KtVector w = {ng.x * inv[0][0] + ng.y * inv[0][1] + ng.z * inv[0][2],
                  ng.x * inv[1][0] + ng.y * inv[1][1] + ng.z * inv[1][2],
                  ng.x * inv[2][0] + ng.y * inv[2][1] + ng.z * inv[2][2]};
    const float len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
    return {w.x / len, w.y / len, w.z / len};
  }

  MemPool* pool_ = nullptr;
};

inline void SetTranslation(KtNode* node, float x, float y, float z) {
  KtMatrix m;
  const KtVector t = {x, y, z};
  KiM4Translation(m, &t);
  KiNodeSetMatrix(node, "matrix", m);
}

}  // namespace kivrel::testing
