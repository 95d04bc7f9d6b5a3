// Malformed meshes: each is refused or repaired with its own message, and a render of a
// scene holding all of them still succeeds with the other objects as they were.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mesh/polymesh_fixture.h"

namespace kivrel::testing {
namespace {

using PolyMeshValidation = MeshTest;

// One quad at z = 10, away from the objects that the render test looks at.
KtNode* Quad(const char* name) {
  // The base mesh is valid on its own, one face with four corners and four vertices under a single
  // motion key, so whatever a case logs comes from what it changed afterwards.
  KtNode* n = KiNode("polymesh");
  KiNodeSetStr(n, "name", name);
  const uint32_t nsides[] = {4}, vidxs[] = {0, 1, 2, 3};
  const KtPoint p[] = {{0, 0, 10}, {1, 0, 10}, {1, 1, 10}, {0, 1, 10}};
  KiNodeSetArray(n, "nsides", KiArrayConvert(1, 1, KI_TYPE_UINT, nsides));
  KiNodeSetArray(n, "vidxs", KiArrayConvert(4, 1, KI_TYPE_UINT, vidxs));
  KiNodeSetArray(n, "vlist", KiArrayConvert(4, 1, KI_TYPE_POINT, p));
  return n;
}

// The node pointers sit in a local vector that dies on return, so the array has to hold its own
// copy of them, not the vector's address.
KtArray* Shaders(int n) {
  std::vector<KtNode*> s;
  for (int i = 0; i < n; ++i) s.push_back(KiNode("utility"));
  return KiArrayConvert(uint32_t(n), 1, KI_TYPE_NODE, s.data());
}

// The count is per motion key: the data must hold count times keys elements, so a vlist of 4 with
// 3 keys reads 12 points.
void Set(KtNode* n, const char* param, uint32_t count, uint8_t keys, uint8_t type, const void* data) {
  KiNodeSetArray(n, param, KiArrayConvert(count, keys, type, data));
}

// One way to spoil the quad and what must follow. The change is made after Quad() has filled the
// node and before Init() looks at it.
struct Case {
  const char* what;
  std::function<void(KtNode*)> spoil;
  int severity;
  const char* message;  // after "[polymesh] bad: "
  // True when no record may exist after Init(); false when the mesh is repaired and keeps a
  // record.
  bool refused;
};

// Shared filler for both tables, longer than any case reads: at most two vectors and five indices
// are taken. Index 0 is in range wherever it is used, so in the count cases only the number of
// entries is wrong.
const KtVector kUp[6] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
const uint32_t kIdx[6] = {0, 0, 0, 0, 0, 0};

// Both the message test and the render test go through this list, so a new case is covered by the
// two at once. It must therefore work on a mesh of any name.
std::vector<Case> Cases() {
  constexpr int E = KI_SEVERITY_ERROR, W = KI_SEVERITY_WARNING;
  return {
      {"no vertices", [](KtNode* n) { KiNodeSetArray(n, "vlist", KiArrayAllocate(0, 1, KI_TYPE_POINT)); }, W,
       "empty polymesh node", true},
      {"normal keys",
       [](KtNode* n) {
         // The same square three times, once per key: nothing moves, and the number of keys is the
         // only thing that differs from the normals.
         const KtPoint p[12] = {{0, 0, 10}, {1, 0, 10}, {1, 1, 10}, {0, 1, 10}, {0, 0, 10}, {1, 0, 10},
                                {1, 1, 10}, {0, 1, 10}, {0, 0, 10}, {1, 0, 10}, {1, 1, 10}, {0, 1, 10}};
         // The nlist comes without nidxs, yet the message expected is the one about motion keys.
         Set(n, "vlist", 4, 3, KI_TYPE_POINT, p);
         Set(n, "nlist", 1, 2, KI_TYPE_VECTOR, kUp);
       },
       E, "different number of motion keys in vertex/normal arrays: #normal keys: 2, #vertex keys: 3", true},
      {"uv keys",
       [](KtNode* n) {
         // One UV under two keys, which takes two points or four floats.
         const float uv[4] = {0, 0, 1, 1};
         Set(n, "uvlist", 1, 2, KI_TYPE_POINT2, uv);
       },
       E, "non-animatable polymesh parameter has more than one motion key", true},
      {"vertex index count", [](KtNode* n) { Set(n, "vidxs", 3, 1, KI_TYPE_UINT, kIdx); }, E,
       "wrong number of vertex indices (found 3, expected 4)", true},
      {"normal index count", [](KtNode* n) { Set(n, "nidxs", 2, 1, KI_TYPE_UINT, kIdx); }, E,
       "wrong number of normal indices (found 2, expected 4)", true},
      {"uv index count", [](KtNode* n) { Set(n, "uvidxs", 5, 1, KI_TYPE_UINT, kIdx); }, E,
       "wrong number of UV indices (found 5, expected 4)", true},
      {"odd crease indices", [](KtNode* n) { Set(n, "crease_idxs", 5, 1, KI_TYPE_UINT, kIdx); }, E,
       "wrong number of crease indices (found 5, should be even)", true},
      {"crease sharpness count",
       [](KtNode* n) {
         // Two indices are the two ends of a single crease, so one sharpness is expected and the
         // second value is the surplus.
         const float s[2] = {1, 1};
         Set(n, "crease_idxs", 2, 1, KI_TYPE_UINT, kIdx);
         Set(n, "crease_sharpness", 2, 1, KI_TYPE_FLOAT, s);
       },
       E, "wrong number of crease sharpness values (found 2, expected 1)", true},
      {"shader index count",
       [](KtNode* n) {
         // There is one shader index per face and the quad is one face, so two are one too many.
         const uint8_t s[2] = {0, 0};
         Set(n, "shidxs", 2, 1, KI_TYPE_BYTE, s);
       },
       E, "wrong number of shidxs values (found 2, expected 1)", true},
      {"face of too many corners",
       [](KtNode* n) {
         // The vidxs array grows to the same 70000 entries, so the corner sum agrees and only the
         // size of the face is at fault. The temporary vector lives until the call has returned.
         const uint32_t big = 70000;
         Set(n, "nsides", 1, 1, KI_TYPE_UINT, &big);
         Set(n, "vidxs", big, 1, KI_TYPE_UINT, std::vector<uint32_t>(big, 0).data());
       },
       E, "face 0 has 70000 corners, more than the 65535 a face may have", true},
      // 65537 faces of 65535 corners and one of 5 sum to 2^32 + 4, which in 32 bits would
      // equal the 4 vertex indices.
      {"corner sum past 32 bits",
       [](KtNode* n) {
         // 65537 times 65535 is 4294967295, and the last face brings it to 4294967300. No face
         // passes the limit of 65535 corners, so the face size check cannot answer first; the
         // vidxs remain the four of the quad.
         std::vector<uint32_t> sizes(65537, 65535);
         sizes.push_back(5);
         Set(n, "nsides", uint32_t(sizes.size()), 1, KI_TYPE_UINT, sizes.data());
       },
       E, "wrong number of vertex indices (found 4, expected 4294967300)", true},
      {"normal indices alone", [](KtNode* n) { Set(n, "nidxs", 4, 1, KI_TYPE_UINT, kIdx); }, W,
       "incomplete vertex normal specification; ignoring normals", false},
      {"normals on catclark",
       [](KtNode* n) {
         // Indices and vectors are both given and match, so the normals are complete and the
         // subdivision type alone makes them ignored.
         Set(n, "nidxs", 4, 1, KI_TYPE_UINT, kIdx);
         Set(n, "nlist", 1, 1, KI_TYPE_VECTOR, kUp);
         KiNodeSetStr(n, "subdiv_type", "catclark");
       },
       W, "user normals are not supported on catclark subdivision surfaces; ignoring normals", false},
      {"uv indices alone", [](KtNode* n) { Set(n, "uvidxs", 4, 1, KI_TYPE_UINT, kIdx); }, E,
       "incorrectly defined UV coordinates, missing either uvlist or uvidxs", false},
      {"shaders without indices", [](KtNode* n) { KiNodeSetArray(n, "shader", Shaders(2)); }, E,
       "incorrectly defined shaders, missing shidxs", false},
      {"too many shaders",
       [](KtNode* n) {
         const uint8_t s = 0;
         // Index 0 exists among the 300 shaders, so the complaint is about their number and not
         // about an index.
         KiNodeSetArray(n, "shader", Shaders(300));
         Set(n, "shidxs", 1, 1, KI_TYPE_BYTE, &s);
       },
       E, "too many shaders (300), max per-mesh is 255", false},
      {"vertex index out of range",
       [](KtNode* n) {
         // The count is right and the vertices are 0 to 3, which makes 4 the first index out of
         // range.
         const uint32_t v[4] = {0, 1, 2, 4};
         Set(n, "vidxs", 4, 1, KI_TYPE_UINT, v);
       },
       E, "out-of-range vertex index", false},
      {"crease index out of range",
       [](KtNode* n) {
         const uint32_t c[2] = {0, 4};
         Set(n, "crease_idxs", 2, 1, KI_TYPE_UINT, c);
       },
       E, "out-of-range crease index", false},
      {"shader index out of range",
       [](KtNode* n) {
         // With three shaders the valid indices are 0 to 2; the message gives the index, then the
         // number of shaders.
         const uint8_t s = 5;
         KiNodeSetArray(n, "shader", Shaders(3));
         Set(n, "shidxs", 1, 1, KI_TYPE_BYTE, &s);
       },
       E, "out-of-range shader index (5/3)", false},
      {"all faces invisible",
       [](KtNode* n) {
         // The parameter is not built in, so it has to be declared before it can be set. One value
         // covers the only face.
         const bool off = false;
         KiNodeDeclare(n, "face_visibility", "uniform BOOL");
         Set(n, "face_visibility", 1, 1, KI_TYPE_BOOLEAN, &off);
       },
       W, "all faces are invisible (ignoring mesh)", false},
  };
}

TEST_F(PolyMeshValidation, EachMalformedMeshLogsItsMessage) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    Forget();
    KtNode* n = Quad("bad");
    c.spoil(n);
    Init(n);
    // Exactly one line must match, so a message that is missing and one that is logged twice both
    // fail.
    EXPECT_EQ(Logged(c.severity, std::string("[polymesh] bad: ") + c.message), 1);
    EXPECT_EQ(Rec(n) == nullptr, c.refused);
    // The next case creates another mesh called bad, so this one goes first, after the last use of
    // its record.
    KiNodeDestroy(n);
  }
}

// The messages are checked elsewhere; this looks at the fields that remain after a repair, since
// later code reads them without knowing that the mesh was malformed.
TEST_F(PolyMeshValidation, RepairsLeaveTheRecordConsistent) {
  KtNode* range = Quad("range");
  const uint32_t v[4] = {0, 1, 2, 4};
  Set(range, "vidxs", 4, 1, KI_TYPE_UINT, v);
  Init(range);
  ASSERT_NE(Rec(range), nullptr);
  // One bad vertex index costs the mesh all of its geometry, but the record itself stays, with
  // arrays and face count cleared together.
  EXPECT_EQ(Rec(range)->vidxs, nullptr);
  EXPECT_EQ(Rec(range)->vlist, nullptr);
  EXPECT_EQ(Rec(range)->num_polygons, 0u);
  KtBBox box;
  PolyMeshBounds(range, &box, kAllKeys);
  // A minimum above the maximum is an empty box. The variable is not initialized here, so
  // PolyMeshBounds() has to write it even for a mesh without faces.
  EXPECT_GT(box.min.x, box.max.x);

  KtNode* shader = Quad("shader");
  const uint8_t s = 5;
  KiNodeSetArray(shader, "shader", Shaders(3));
  Set(shader, "shidxs", 1, 1, KI_TYPE_BYTE, &s);
  Init(shader);
  ASSERT_NE(Rec(shader)->shidxs, nullptr);
  // The bad index 5 is replaced by 0, which is valid for any list with at least one shader.
  EXPECT_EQ(Rec(shader)->shidxs[0], 0);

  KtNode* crease = Quad("crease");
  const uint32_t c[2] = {0, 4};
  const float sharp = 2;
  Set(crease, "crease_idxs", 2, 1, KI_TYPE_UINT, c);
  Set(crease, "crease_sharpness", 1, 1, KI_TYPE_FLOAT, &sharp);
  Init(crease);
  // Only the creases are dropped, count and indices together; the four vertices show that the rest
  // of the mesh is kept.
  EXPECT_EQ(Rec(crease)->num_creases, 0u);
  EXPECT_EQ(Rec(crease)->crease_idxs, nullptr);
  EXPECT_EQ(Rec(crease)->num_vertices, 4u);

  KtNode* hidden = Quad("hidden");
  const bool off = false;
  KiNodeDeclare(hidden, "face_visibility", "uniform BOOL");
  Set(hidden, "face_visibility", 1, 1, KI_TYPE_BOOLEAN, &off);
  Init(hidden);
  // Hiding every face is carried out on the node, whose visibility becomes 0.
  EXPECT_EQ(KiNodeGetByte(hidden, "visibility"), 0);
}

// A null array where the host has set none is the same as an empty one.
TEST_F(PolyMeshValidation, NullArraysCountAsEmpty) {
  KtNode* n = Quad("nulls");
  for (const char* p : {"nidxs", "uvidxs", "crease_idxs", "crease_sharpness", "shidxs", "nlist", "uvlist"})
    KiNodeSetArray(n, p, nullptr);
  Init(n);
  ASSERT_NE(Rec(n), nullptr);
  EXPECT_EQ(Rec(n)->num_polygons, 1u);
  KtNode* empty = Quad("empty");
  // A null vlist ends like the case with zero vertices: same warning, no record.
  KiNodeSetArray(empty, "vlist", nullptr);
  Init(empty);
  EXPECT_EQ(Rec(empty), nullptr);
  EXPECT_EQ(Warnings("[polymesh] empty: empty polymesh node"), 1);
}

TEST_F(PolyMeshValidation, ValenceAbove255DisablesSubdivisionOnly) {
  for (const char* type : {"catclark", "none"}) {
    SCOPED_TRACE(type);
    // Both rounds use the name fan, and the second expects no warning, so the line logged by the
    // first must be gone by then.
    Forget();
    // 300 triangles fanned around vertex 0.
    std::vector<KtPoint> p = {{0, 0, 0}};
    std::vector<uint32_t> v;
    // 301 rim points at steps of 0.02 radians end at 6.0, short of a full turn of about 6.28, so
    // the fan does not overlap itself. With the centre at index 0 they get indices 1 to 301, and
    // the last triangle is 0, 300, 301.
    for (uint32_t i = 0; i < 301; ++i) p.push_back({std::cos(i * 0.02f), std::sin(i * 0.02f), 0});
    for (uint32_t i = 1; i <= 300; ++i) v.insert(v.end(), {0, i, i + 1});
    KtNode* n = Mesh("fan", nullptr, UIntVector(v), Points(p));
    KiNodeSetStr(n, "subdiv_type", type);
    Init(n);
    ASSERT_NE(Rec(n), nullptr);
    const std::string warning =
        "[polymesh] fan: mesh has at least a vertex with valence higher than 255, disabling subdivision";
    // The valence matters to subdivision alone: the mesh that asked for none must not be warned
    // about, and both are kept unsubdivided.
    EXPECT_EQ(Warnings(warning), std::string(type) == "catclark" ? 1 : 0);
    EXPECT_EQ(Rec(n)->subdivide, 0);
    KiNodeDestroy(n);
  }
}

TEST_F(PolyMeshValidation, ARenderWithMalformedMeshesSucceeds) {
  // Many of the cases log errors, and the render has to go on past them to reach the sphere.
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  std::vector<std::string> names;
  const auto cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    names.push_back("bad" + std::to_string(i));
    cases[i].spoil(Quad(names.back().c_str()));
  }
  KtNode* sphere = KiNode("sphere");
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  KtShaderGlobals* sg = KiShaderGlobals();
  KtRay ray;
  // The ray runs along the x axis at z = 0, while the quads lie at z = 10, so none of them can
  // take the hit.
  const KtPoint o = {-5, 0, 0};
  const KtVector d = {1, 0, 0};
  KiMakeRay(&ray, KI_RAY_CAMERA, &o, &d, 1e30, sg);
  ASSERT_TRUE(KiTraceProbe(&ray, sg));
  EXPECT_EQ(sg->object, sphere);
  // From x = -5 to the near side of a sphere of radius 0.5 around the origin is 4.5.
  EXPECT_NEAR(sg->ray_length, 4.5, 1e-5);
  KiShaderGlobalsDestroy(sg);
}

}  // namespace
}  // namespace kivrel::testing
