// The polymesh node type: its declarations, the record's release and memory, its bounds and
// its deformation keys.
#include <vector>

#include "core/stats.h"
#include "mesh/polymesh_fixture.h"

namespace kivrel::testing {
namespace {

using PolyMeshType = MeshTest;

TEST_F(PolyMeshType, DeclaresItsParametersAndBitFields) {
  KtNode* n = KiNode("polymesh");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(KiNodeGetStr(n, "subdiv_type"), "none");
  EXPECT_EQ(KiNodeGetByte(n, "subdiv_iterations"), 1);
  EXPECT_EQ(KiNodeGetFlt(n, "disp_height"), 1.0f);
  EXPECT_EQ(KiNodeGetByte(n, "autobump_visibility"), 159);
  EXPECT_FALSE(KiNodeGetBool(n, "smoothing"));
  for (const char* p : {"nsides", "vidxs", "nidxs", "uvidxs", "crease_idxs", "crease_sharpness", "shidxs",
                        "vlist", "nlist", "uvlist", "disp_map"}) {
    const KtArray* a = KiNodeGetArray(n, p);
    ASSERT_NE(a, nullptr) << p;
    EXPECT_EQ(a->nelements, 0u) << p;
    EXPECT_EQ(a->nkeys, 1) << p;
  }
  // Two names lead to one stored value here, as they do for "autobump" and "disp_autobump", so a
  // value set by one name is read back by the other.
  KiNodeSetFlt(n, "subdiv_pixel_error", 2.5f);
  EXPECT_EQ(KiNodeGetFlt(n, "subdiv_adaptive_error"), 2.5f);
  KiNodeSetBool(n, "autobump", true);
  EXPECT_TRUE(KiNodeGetBool(n, "disp_autobump"));
  KiNodeSetBool(n, "smoothing", true);
  KiNodeSetStr(n, "subdiv_uv_smoothing", "smooth");
  KiNodeSetStr(n, "subdiv_type", "linear");
  const uint16_t flags = PolymeshNodeDataOf(n)->polymesh_flags;
  // The choices and switches share one 16-bit word, each in its own bits: "linear" is stored as 2
  // and "smooth" as 3.
  EXPECT_EQ((flags & polymesh_flags::kSubdivTypeMask) >> polymesh_flags::kSubdivTypeShift, 2u);
  EXPECT_EQ((flags & polymesh_flags::kUvSmoothingMask) >> polymesh_flags::kUvSmoothingShift, 3u);
  EXPECT_TRUE(flags & polymesh_flags::kSmoothing);
  EXPECT_TRUE(flags & polymesh_flags::kDispAutobump);
  // Smoothing was set before the two strings, so this also shows that writing a choice leaves its
  // neighbours' bits alone.
  EXPECT_TRUE(KiNodeGetBool(n, "smoothing"));
  EXPECT_STREQ(KiNodeGetStr(n, "subdiv_type"), "linear");
}

TEST_F(PolyMeshType, MemoryByCategoryAndRelease) {
  KtNode* n = Mesh("m", UInts({4}), UInts({0, 1, 2, 3}), Points(Grid(1, 1)));
  Init(n);
  PolyMesh* m = PolyMeshOf(n);
  ASSERT_NE(m, nullptr);
  ThreadStats* s = ThreadStats::create();
  ASSERT_NE(s, nullptr);
  const uint64_t total = PolyMeshMemoryUsage(n, s);
  EXPECT_EQ(s->polymesh_vertex_memory, 4u * 12);
  EXPECT_GT(s->polymesh_vertex_index_memory, 0u);
  EXPECT_GT(s->polymesh_uniform_index_memory, 0u);
  EXPECT_EQ(s->polymesh_memory, total);
  // The record itself counts towards the total beside its four arrays, so a new array in the
  // record has to be added to the count as well.
  EXPECT_EQ(total, sizeof(PolyMesh) + s->polymesh_vertex_memory + s->polymesh_vertex_index_memory +
                       s->polymesh_face_size_memory + s->polymesh_uniform_index_memory);
  ThreadStats::destroy(s);
  PolyMeshRelease(m);
  // A second release has to find nothing left to free. The record outlives both calls, and its key
  // count goes back to 1, not 0.
  PolyMeshRelease(m);
  EXPECT_EQ(m->vidxs, nullptr);
  EXPECT_EQ(m->vlist, nullptr);
  EXPECT_EQ(m->num_polygons, 0u);
  EXPECT_EQ(m->num_keys, 1);
  EXPECT_EQ(PolyMeshMemoryUsage(n, nullptr), sizeof(PolyMesh));
}

// Bounds are padded for displacement whenever it runs; only ignoring displacement drops the
// padding.
TEST_F(PolyMeshType, DisplacementPadsTheBounds) {
  const struct {
    const char* option;
    float pad;
  } cases[] = {{nullptr, 0.5f}, {"ignore_subdivision", 0.5f}, {"ignore_displacement", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "none");
    KtNode* options = KiUniverseGetOptions();
    // Options outlast a pass of the loop, so both are cleared before the one under test is set.
    KiNodeSetBool(options, "ignore_subdivision", false);
    KiNodeSetBool(options, "ignore_displacement", false);
    if (c.option) KiNodeSetBool(options, c.option, true);
    KtNode* n = Mesh("d", UInts({4}), UInts({0, 1, 2, 3}), Points(Grid(1, 1)));
    KtNode* shader = KiNode("utility");
    KiNodeSetArray(n, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &shader));
    KiNodeSetFlt(n, "disp_padding", 0.5f);
    Init(n);
    KtBBox box;
    PolyMeshBounds(n, &box, kAllKeys);
    // The quad spans 0 to 1 in x and y at z = 0, so padding 0.5 gives a box from -0.5 to 1.5 in x
    // and y, and flat z grows to -0.5 below.
    EXPECT_EQ(box.min.x, -c.pad);
    EXPECT_EQ(box.max.y, 1 + c.pad);
    EXPECT_EQ(box.min.z, -c.pad);
    KiNodeDestroy(n);
  }
}

// Puts all points of one key before those of the next, as Points expects: heights {0, 1, 4} give
// 12 points, 4 to a key, and point 2 of key 1 has index 6.
std::vector<KtPoint> Keys(const std::vector<float>& heights) {
  std::vector<KtPoint> p;
  for (float z : heights)
    for (const KtPoint& q : Grid(1, 1, z)) p.push_back(q);
  return p;
}

TEST_F(PolyMeshType, EqualKeysCollapseUnlessDisplacementFollows) {
  KtNode* n = Mesh("still", UInts({4}), UInts({0, 1, 2, 3}), Points(Keys({2, 2, 2}), 3));
  Init(n);
  EXPECT_EQ(Warnings("[polymesh] still: discarded 2 duplicate deformation keys"), 1);
  EXPECT_EQ(Rec(n)->num_keys, 1);
  EXPECT_EQ(PolyMeshDeformKeys(n), 1u);
  EXPECT_EQ(Rec(n)->vlist[3].z, 2.0f);

  KtNode* d = Mesh("displaced", UInts({4}), UInts({0, 1, 2, 3}), Points(Keys({2, 2, 2}), 3));
  KtNode* shader = KiNode("utility");
  KiNodeSetArray(d, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &shader));
  Init(d);
  // The positions are as equal as in the first mesh; the displacement shader alone keeps the three
  // keys.
  EXPECT_EQ(Rec(d)->num_keys, 3);

  // Normals that turn between equal positions are motion too.
  KtNode* turning = Mesh("turning", UInts({4}), UInts({0, 1, 2, 3}), Points(Keys({2, 2, 2}), 3));
  // Only the last key differs, so comparing the first two would not be enough to find the motion.
  const KtVector normals[3] = {{0, 0, 1}, {0, 0, 1}, {0, 1, 0}};
  KiNodeSetArray(turning, "nlist", KiArrayConvert(1, 3, KI_TYPE_VECTOR, normals));
  KiNodeSetArray(turning, "nidxs", UInts({0, 0, 0, 0}));
  // Without smoothing the mesh drops its normals, and the equal positions would then collapse to
  // one key.
  KiNodeSetBool(turning, "smoothing", true);
  Init(turning);
  EXPECT_EQ(Rec(turning)->num_keys, 3);

  KtNode* moving = Mesh("moving", UInts({4}), UInts({0, 1, 2, 3}), Points(Keys({0, 1, 4}), 3));
  Init(moving);
  EXPECT_EQ(Rec(moving)->num_keys, 3);
  KtBBox box;
  // A single key gives the flat box of that key, at z = 1, while kAllKeys joins the boxes of all
  // three, up to z = 4.
  PolyMeshBounds(moving, &box, 1);
  EXPECT_EQ(box.min.z, 1.0f);
  PolyMeshBounds(moving, &box, kAllKeys);
  EXPECT_EQ(box.max.z, 4.0f);
}

// Without motion blur key 0 becomes the mesh at the reference time, a key fraction kept
// within [0, 1].
TEST_F(PolyMeshType, IgnoredMotionBlurKeepsTheReferenceTime) {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetBool(options, "ignore_motion_blur", true);
  // Three keys lie at times 0, 0.5 and 1. Time 0.75 is key position 1.5, halfway between heights 1
  // and 4, hence 2.5; -1 is held at 0 and gives height 0, 2 is held at 1 and gives 4, and 0.5
  // falls right on the middle key.
  const struct { float reference_time, z; } cases[] = {{0.75f, 2.5f}, {-1, 0}, {2, 4}, {0.5f, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference_time);
    // The time has to be set before Init, which writes the chosen positions into the record.
    KiNodeSetFlt(options, "reference_time", c.reference_time);
    KtNode* n = Mesh("m", UInts({4}), UInts({0, 1, 2, 3}), Points(Keys({0, 1, 4}), 3));
    Init(n);
    ASSERT_NE(Rec(n), nullptr);
    EXPECT_EQ(Rec(n)->num_keys, 1);
    EXPECT_EQ(Rec(n)->vlist[2].z, c.z);
    KiNodeDestroy(n);
  }
}

}  // namespace
}  // namespace kivrel::testing
