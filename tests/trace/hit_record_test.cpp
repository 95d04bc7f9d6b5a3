// Hit recording: one-sided objects, the node whose common parameters apply through a
// procedural, and volume segments.
#include <gtest/gtest.h>

#include "trace/object_rules.h"
#include "trace_scene.h"

namespace kivrel::testing {
namespace {

class HitRecordTest : public TraceScene {
 protected:
  HitList* List(uint32_t capacity = 4, float max_t = 1e30f) {
    return HitListCreate(SamplePool(), capacity, max_t, false);
  }
  static IsectRay Isect(KtVector dir, uint16_t type = KI_RAY_CAMERA, float mindist = 0) {
    IsectRay r;
    r.dir = dir;
    r.type = type;
    r.mindist = mindist;
    return r;
  }
};

TEST_F(HitRecordTest, OneSidedObjectsRefuseTheirBackAndInvertedNormalsSwapIt) {
  const struct {
    uint8_t sidedness;
    bool invert;
    KtVector dir;
    uint32_t kept;
  } kCases[] = {
      {255, false, {0, 0, 1}, 1},   // two-sided: both sides
      {0, false, {0, 0, -1}, 1},    // front
      {0, false, {0, 0, 1}, 0},     // back
      {0, false, {1, 0, 0}, 1},     // grazing: the product is 0
      {0, true, {0, 0, -1}, 0},     // inverted: the front is now the back
      {0, true, {0, 0, 1}, 1},      //
      {0xFE, false, {0, 0, 1}, 1},  // one-sided for camera rays alone; this is a reflection ray
  };
  for (const auto& c : kCases) {
    KtNode* plane = Plane(0, {1, 1, 1});
    KiNodeSetByte(plane, "sidedness", c.sidedness);
    KiNodeSetBool(plane, "invert_normals", c.invert);
    ObjectRef ref{plane, nullptr, 0, 0, SamplePool()};
    HitList* list = List();
    const uint16_t type = c.sidedness == 0xFE ? KI_RAY_REFLECTION : KI_RAY_CAMERA;
    const IsectRay ray = Isect(c.dir, type);
    RecordSurfaceHit(list, &ray, &ref, 0, 2, 0, 0);
    EXPECT_EQ(list->count, c.kept) << int(c.sidedness) << " " << c.invert << " " << c.dir.z;
  }
}

TEST_F(HitRecordTest, AChildTakesAParameterFromItsProceduralOnlyWhenMarkedAndSetThere) {
  KtNode* child = Plane(0, {1, 1, 1});
  KtNode* proc = Plane(0, {1, 1, 1});
  KtNode* parents[1] = {proc};
  const ObjectRef ref{child, parents, 1, 0, SamplePool()};
  const uint16_t opaque = child->getNodeEntry()->common_index[int(CommonParam::kOpaque)];
  proc->param_flags[opaque] &= uint8_t(~kParamSet);                 // as if the procedural never set it
  EXPECT_EQ(EffectiveParamNode(ref, CommonParam::kOpaque), child);  // not marked inherited
  child->param_flags[opaque] |= kParamInherited;
  EXPECT_EQ(EffectiveParamNode(ref, CommonParam::kOpaque), child);  // the procedural did not set it
  KiNodeSetBool(proc, "opaque", false);
  EXPECT_EQ(EffectiveParamNode(ref, CommonParam::kOpaque), proc);
  EXPECT_EQ(EffectiveParamNode(ObjectRef{child, nullptr, 0, 0, nullptr}, CommonParam::kOpaque), child);

  // The transparent value now applies: the hit no longer cuts the list.
  HitList* list = List();
  const IsectRay ray = Isect({0, 0, -1});
  ObjectRef live = ref;
  RecordSurfaceHit(list, &ray, &live, 0, 5, 0, 0);
  RecordSurfaceHit(list, &ray, &live, 0, 7, 0, 0);
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(live.capacity, 0u);  // the chain is shared with the recorded hits
}

TEST_F(HitRecordTest, VolumeSegmentsAreClippedAndOrderedByEntryExceptOnShadowRays) {
  KtNode* fog = Plane(0, {1, 1, 1});
  ObjectRef ref{fog, nullptr, 0, 0, SamplePool()};
  HitList* list = List(1, 6);
  const IsectRay ray = Isect({0, 0, 1}, KI_RAY_CAMERA, 3);
  AddVolumeIsection(list, 0, &ray, &ref, 0, 2, 8, 1);
  ASSERT_NE(list->volume_list, nullptr);
  EXPECT_EQ(list->volume_list->t0, 3);
  EXPECT_EQ(list->volume_list->t1, 6);
  EXPECT_EQ(list->volume_list->sample_density, 1);
  AddVolumeIsection(list, 0, &ray, &ref, 0, 7, 9, 1);  // beyond the far limit
  AddVolumeIsection(list, 0, &ray, &ref, 0, 1, 2, 1);  // before mindist
  AddVolumeIsection(list, 0, &ray, &ref, 0, 4, 5, 0);  // no density
  EXPECT_EQ(list->volume_list->next, nullptr);

  const struct {
    uint16_t type;
    float order[3];
    float density;
  } kCases[] = {
      {KI_RAY_CAMERA, {1, 3, 5}, 1},
      {KI_RAY_DIFFUSE, {1, 3, 5}, 1.0f / 3.0f},
      {KI_RAY_SHADOW, {3, 1, 5}, 1.0f / 3.0f},
  };
  for (const auto& c : kCases) {
    HitList* l = List();
    const IsectRay r = Isect({0, 0, 1}, c.type);
    for (float t0 : {5.0f, 1.0f, 3.0f}) AddVolumeIsection(l, 0, &r, &ref, 0, t0, t0 + 0.5f, 1);
    const VolumeIsection* s = l->volume_list;
    for (float t0 : c.order) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->t0, t0) << c.type;
      EXPECT_EQ(s->sample_density, c.density) << c.type;
      EXPECT_EQ(s->robj.node, fog);
      s = s->next;
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
