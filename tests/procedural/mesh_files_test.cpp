// The OBJ and PLY readers, on files the tests write: the "polymesh" nodes they make, read back
// parameter by parameter, and the files they refuse.
#include "procedural/mesh_files.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/finishes_within.h"
#include "ki/array.h"
#include "ki/node.h"
#include "scene/log_capture.h"
#include "scene/universe.h"

namespace kivrel::testing {
namespace {

namespace fs = std::filesystem;

// The unit cube: corner i at (i & 1, i >> 1 & 1, i >> 2 & 1) turned into the usual order.
const float kCubePoints[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Each row is one quad of zero-based indices into kCubePoints. ObjCube shifts them to that
// format's numbering, while PlyCube writes them as they are.
const uint32_t kCubeFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                   {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

// Flattens the corners to 24 floats, the layout in which Floats() returns "vlist", so the two
// vectors compare directly.
std::vector<float> CubePoints() {
  std::vector<float> v;
  for (const auto& p : kCubePoints) v.insert(v.end(), p, p + 3);
  return v;
}
// Maps coordinate 0 to -1 and 1 to +1, then scales by 1/sqrt(3), so each normal has unit length
// and points away from the cube's centre. Corner (1, 0, 0) gives about (0.577, -0.577, -0.577).
std::vector<float> CubeNormals() {
  const float k = 1 / std::sqrt(3.0f);
  std::vector<float> v;
  for (const auto& p : kCubePoints)
    for (float c : p) v.push_back((2 * c - 1) * k);
  return v;
}
// The 24 face corners in file order. They serve for "vidxs" and also for the PLY test's "nidxs",
// because that file stores one normal per vertex.
std::vector<uint32_t> CubeIndices() {
  std::vector<uint32_t> v;
  for (const auto& f : kCubeFaces) v.insert(v.end(), f, f + 4);
  return v;
}

// Returns an empty vector for a missing array as well as for an empty one.
std::vector<float> Floats(const KtNode* node, const char* param) {
  const KtArray* a = KiNodeGetArray(node, param);
  if (!a || !a->data) return {};
  // Floats per element: two for a 2D point, one for a plain float, three for whatever else the
  // array holds. The size_t type also keeps the product below from being computed in 32 bits.
  const size_t per = a->type == KI_TYPE_POINT2 ? 2 : a->type == KI_TYPE_FLOAT ? 1 : 3;
  const auto* f = static_cast<const float*>(a->data);
  return std::vector<float>(f, f + per * a->nelements * a->nkeys);
}
// An array of another type comes back empty, so a parameter that changed its type fails the
// comparison instead of having its bytes misread.
std::vector<uint32_t> Uints(const KtNode* node, const char* param) {
  const KtArray* a = KiNodeGetArray(node, param);
  if (!a || !a->data || a->type != KI_TYPE_UINT) return {};
  const auto* u = static_cast<const uint32_t*>(a->data);
  return std::vector<uint32_t>(u, u + a->nelements);
}
std::vector<uint8_t> Bytes(const KtNode* node, const char* param) {
  const KtArray* a = KiNodeGetArray(node, param);
  if (!a || !a->data || a->type != KI_TYPE_BYTE) return {};
  const auto* u = static_cast<const uint8_t*>(a->data);
  return std::vector<uint8_t>(u, u + a->nelements);
}
// Copies the pointers, not the nodes, so tests can compare shader tables by node identity.
std::vector<KtNode*> Nodes(const KtNode* node, const char* param) {
  const KtArray* a = KiNodeGetArray(node, param);
  if (!a || !a->data || a->type != KI_TYPE_NODE) return {};
  const auto* n = static_cast<KtNode* const*>(a->data);
  return std::vector<KtNode*>(n, n + a->nelements);
}
// A missing array and an empty one both count as 0. Tests that expect 0 therefore accept either.
uint32_t Count(const KtNode* node, const char* param) {
  const KtArray* a = KiNodeGetArray(node, param);
  return a ? a->nelements : 0;
}

// Fixture that gives every test its own scratch directory on top of the log capture it inherits.
// Write() and WriteGz() make the input and return its path, Obj() and Ply() read it, and
// ExpectCube() checks the mesh that all the cube files share.
class MeshFiles : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ki_mesh_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Undoes SetUp() in reverse order: the directory goes first, the base class last.
    fs::remove_all(dir_);
    LoggedTest::TearDown();
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned. Binary mode keeps CR LF and PLY bytes as given. Writing the same name
    // again replaces the content, which the loops over bad files rely on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string WriteGz(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, bytes.data(), unsigned(bytes.size()));
    // Closing flushes the compressor and writes the gzip trailer. Without it the file would itself
    // be a cut stream.
    gzclose(f);
    return path;
  }

  // The created nodes; the result of the read in ok.
  static std::vector<KtNode*> Obj(const std::string& path, bool* ok = nullptr) {
    // The list is returned even when the read fails, so a test can check that a refused file hands
    // out no nodes.
    std::vector<KtNode*> created;
    const bool read = ReadObjMeshes(path.c_str(), created);
    if (ok) *ok = read;
    return created;
  }
  // Same signature as Obj(), so a table of cases can choose the reader by a flag.
  static std::vector<KtNode*> Ply(const std::string& path, bool* ok = nullptr) {
    std::vector<KtNode*> created;
    const bool read = ReadPlyMesh(path.c_str(), created);
    if (ok) *ok = read;
    return created;
  }

  // The floats are compared exactly, which holds because 0 and 1 survive both text and binary
  // unchanged. Smoothing is expected on although the cube files never mention it. A failed ASSERT
  // leaves only this helper, not the calling test.
  static void ExpectCube(const KtNode* mesh) {
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(Floats(mesh, "vlist"), CubePoints());
    EXPECT_EQ(Uints(mesh, "vidxs"), CubeIndices());
    EXPECT_EQ(Uints(mesh, "nsides"), std::vector<uint32_t>(6, 4));
    EXPECT_TRUE(KiNodeGetBool(mesh, "smoothing"));
  }

  std::string dir_;
};

// OBJ indices start at 1, and negative ones count back from the last vertex read. With eight
// vertices, corner 0 is written as 1 or -8 and corner 7 as 8 or -1. The negative form is right
// only because all vertices come before the first face.
std::string ObjCube(const char* eol, bool negative) {
  std::string s = std::string("# a cube") + eol;
  for (const auto& p : kCubePoints)
    s += "v " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + eol;
  for (const auto& f : kCubeFaces) {
    s += "f";
    for (uint32_t i : f) s += " " + std::to_string(negative ? int(i) - 8 : int(i) + 1);
    s += eol;
  }
  return s;
}

TEST_F(MeshFiles, ObjCubeReadsAlikeInEveryForm) {
  const struct {
    const char* what;
    std::string path;
  } kCases[] = {
      {"plain", Write("cube.obj", ObjCube("\n", false))},
      {"negative indices, CR LF", Write("cube_crlf.obj", ObjCube("\r\n", true))},
      {"gzip", WriteGz("cube.obj.gz", ObjCube("\r\n", true))},
  };
  for (const auto& c : kCases) {
    bool ok = false;
    const std::vector<KtNode*> meshes = Obj(c.path, &ok);
    EXPECT_TRUE(ok) << c.what;
    // Must be an ASSERT: the lines below index meshes[0].
    ASSERT_EQ(meshes.size(), 1u) << c.what;
    ExpectCube(meshes[0]);
    EXPECT_EQ(Count(meshes[0], "nlist"), 0u) << c.what;
    // No "o" or "g" line names the mesh, so it takes the file's name without its directory. For
    // the compressed file that includes ".gz".
    EXPECT_EQ(std::string(KiNodeGetName(meshes[0])), fs::path(c.path).filename().string()) << c.what;
    KiNodeDestroy(meshes[0]);
  }
}

// Indices are global; each mesh keeps the range its faces use, rebased to its start.
TEST_F(MeshFiles, ObjObjectsKeepTheirOwnRange) {
  // Vertices 1 to 4 come before the first object's face and 5 to 7 after it. The first mesh uses 1
  // to 3 and the second 5 to 7, so vertex 4 at (5, 5, 5) must appear in neither.
  const std::string path = Write("two.obj",
                                 "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\n"
                                 "o first\nf 1 2 3\n"
                                 "v 2 0 0\nv 3 0 0\nv 2 1 0\n"
                                 "g second\nf 6 7 5\nf -3 -2 -1\n");
  const std::vector<KtNode*> meshes = Obj(path);
  ASSERT_EQ(meshes.size(), 2u);
  EXPECT_STREQ(KiNodeGetName(meshes[0]), "first");
  EXPECT_EQ(Floats(meshes[0], "vlist"), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Uints(meshes[0], "vidxs"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_STREQ(KiNodeGetName(meshes[1]), "second");
  EXPECT_EQ(Floats(meshes[1], "vlist"), (std::vector<float>{2, 0, 0, 3, 0, 0, 2, 1, 0}));
  // The second mesh starts at global vertex 5, so "6 7 5" becomes 1 2 0. With seven vertices read,
  // "-3 -2 -1" means 5 6 7 and becomes 0 1 2. Both "o" and "g" start a new mesh.
  EXPECT_EQ(Uints(meshes[1], "vidxs"), (std::vector<uint32_t>{1, 2, 0, 0, 1, 2}));
  EXPECT_EQ(Uints(meshes[1], "nsides"), (std::vector<uint32_t>{3, 3}));
}

TEST_F(MeshFiles, ObjCornerForms) {
  const std::string head =
      "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1 7\nvn 0 0 1\nvn 0 0 -1\n";
  // Normals and uvs on every corner, in all three spellings.
  std::vector<KtNode*> m = Obj(Write("forms.obj", head + "f 1/1/2 2/2/2 3/3/2\nf 2//1 4//1 3//1\n"));
  ASSERT_EQ(m.size(), 1u);
  // The first face names normal 2 at its three corners and the second names normal 1, which gives
  // three ones and then three zeros after the shift to zero-based indices.
  EXPECT_EQ(Uints(m[0], "nidxs"), (std::vector<uint32_t>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(Floats(m[0], "nlist"), (std::vector<float>{0, 0, 1, 0, 0, -1}));
  // uvs on only the first face's corners: the mesh cannot use them.
  EXPECT_EQ(Count(m[0], "uvlist"), 0u);
  // The indices have to go along with the list, or they would point into nothing. The warning is
  // expected once for the mesh, not once per corner.
  EXPECT_EQ(Count(m[0], "uvidxs"), 0u);
  EXPECT_EQ(Warnings("[obj] " + dir_ +
                     "/forms.obj: mesh forms.obj has uv indices on only some corners -- ignoring its uvs"),
            1);

  m = Obj(Write("uvs.obj", head + "f 2/2 3/3 1/1\n"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Uints(m[0], "uvidxs"), (std::vector<uint32_t>{1, 2, 0}));
  // The third "vt" line carries an extra 7. Only its first two numbers may reach the list, or
  // later uvs would be shifted.
  EXPECT_EQ(Floats(m[0], "uvlist"), (std::vector<float>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(Count(m[0], "nlist"), 0u);
}

// A face that names an element not read is dropped whole; the faces around it stay.
TEST_F(MeshFiles, ObjBadIndicesDropTheirFace) {
  // In turn: index 0, which a format counting from 1 does not have; one past the four vertices;
  // one before the first; a word; a uv and a normal beyond the single one given; a corner with too
  // many parts; and a number too large for 64 bits, which must not wrap to a valid index.
  const char* kBadFaces[] = {
      "f 0 1 2",       "f 1 2 9",          "f 1 2 -9",      "f 1 2 x",
      "f 1/5 2/1 3/1", "f 1//3 2//1 3//1", "f 1 2 3/1/1/1", "f 1 2 99999999999999999999"};
  for (const char* bad : kBadFaces) {
    const std::string text =
        std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\nf 1 2 3\n") + bad + "\nf 2 4 3\n";
    const std::vector<KtNode*> m = Obj(Write("bad.obj", text));
    ASSERT_EQ(m.size(), 1u) << bad;
    // Several bad faces begin with valid corners. If those were stored before the fault was
    // noticed, extra indices would show up between the two good triangles.
    EXPECT_EQ(Uints(m[0], "vidxs"), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2})) << bad;
    EXPECT_EQ(Uints(m[0], "nsides"), (std::vector<uint32_t>{3, 3})) << bad;
    KiNodeDestroy(m[0]);
  }
  // Only bad faces: no mesh, and still a file that was read.
  bool ok = false;
  EXPECT_TRUE(Obj(Write("none.obj", "v 0 0 0\nf 1 2 3\n"), &ok).empty());
  EXPECT_TRUE(ok);
}

TEST_F(MeshFiles, ObjShortLinesAndSmoothing) {
  const std::string text =
      "  v 1\nv 1 2 junk\nvt\nv 0 0 1\n"  // missing numbers read as 0
      "s\nf 1/1 2/1 -1/1\n"               // "s" without a value changes nothing
      "o off\ns off\nf 1 2 3\n"           // a mesh takes the setting of the line that ends it
      "o on\ns 1\nf 1 2 3\n";
  const std::vector<KtNode*> m = Obj(Write("short.obj", text));
  ASSERT_EQ(m.size(), 3u);
  // "v 1" becomes (1, 0, 0) despite its leading spaces, and "v 1 2 junk" becomes (1, 2, 0).
  // Neither line may be skipped, since that would renumber the vertices after it.
  EXPECT_EQ(Floats(m[0], "vlist"), (std::vector<float>{1, 0, 0, 1, 2, 0, 0, 0, 1}));
  EXPECT_EQ(Floats(m[0], "uvlist"), (std::vector<float>{0, 0}));
  // "s off" comes after the "o off" line that ended this mesh, so it reaches only the second one.
  EXPECT_TRUE(KiNodeGetBool(m[0], "smoothing"));
  EXPECT_FALSE(KiNodeGetBool(m[1], "smoothing"));
  EXPECT_TRUE(KiNodeGetBool(m[2], "smoothing"));
}

// A face of 400 corners is one line of some 2000 characters.
TEST_F(MeshFiles, ObjLongLinesStayWhole) {
  std::string text, face = "f";
  for (int i = 0; i < 400; ++i) {
    text += "v " + std::to_string(i) + " 0 0\n";
    face += " " + std::to_string(i + 1);
  }
  // Guards the test's own premise: the line has to be longer than 1024 characters for a split at
  // that size to show up.
  ASSERT_GT(face.size(), 1024u);
  // The first copy of the face ends in CR LF and the second in nothing, so the end of the file
  // must close a line too.
  const std::vector<KtNode*> m = Obj(Write("long.obj", text + face + "\r\n" + face));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Uints(m[0], "nsides"), (std::vector<uint32_t>{400, 400}));
  EXPECT_EQ(Count(m[0], "vidxs"), 800u);
}

TEST_F(MeshFiles, ObjShadersFormOneTablePerMesh) {
  // The shaders have to exist before the read, because "usemtl" finds them by node name. No node
  // is called "missing".
  KtNode* red = KiNode("flat");
  KiNodeSetStr(red, "name", "red");
  KtNode* blue = KiNode("flat");
  KiNodeSetStr(blue, "name", "blue");
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  text += "o unshaded_first\nf 1 2 3\nusemtl red\nf 1 2 3\nusemtl missing\nf 1 2 3\n";
  text += "o one\nf 1 2 3\nusemtl red\nf 1 2 3\n";
  // Hundreds of "usemtl" lines give two shaders, not an index that wraps.
  text += "o many\n";
  // Even faces take red and odd ones blue, ending with blue at i = 299. One table entry per
  // "usemtl" line would need 300 indices, more than a byte can hold.
  for (int i = 0; i < 300; ++i) text += std::string("usemtl ") + (i % 2 ? "blue" : "red") + "\nf 1 2 3\n";
  text += "o plain\nusemtl\nf 1 2 3\n";
  const std::vector<KtNode*> m = Obj(Write("shaders.obj", text));
  ASSERT_EQ(m.size(), 4u);
  KtNode* def = TheUniverse()->default_shader;

  EXPECT_EQ(Nodes(m[0], "shader"), (std::vector<KtNode*>{red, def}));
  // The first face has no shader yet and gets the default, which stands after the named shaders,
  // at index 1. The second is red, index 0. "usemtl missing" leaves the current shader in place,
  // so the third is red as well.
  EXPECT_EQ(Bytes(m[0], "shidxs"), (std::vector<uint8_t>{1, 0, 0}));

  // The last "usemtl" holds on into the next mesh.
  EXPECT_EQ(Nodes(m[1], "shader"), (std::vector<KtNode*>{red}));
  // With a single shader in the table, per-face indices are not written.
  EXPECT_EQ(Count(m[1], "shidxs"), 0u);

  EXPECT_EQ(Nodes(m[2], "shader"), (std::vector<KtNode*>{red, blue}));
  const std::vector<uint8_t> many = Bytes(m[2], "shidxs");
  ASSERT_EQ(many.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(many[i], i % 2) << i;

  EXPECT_EQ(Count(m[3], "shidxs"), 0u);
  EXPECT_EQ(Nodes(m[3], "shader"), (std::vector<KtNode*>{blue}));  // kept from the last "usemtl"
}

// A face keeps its shader in a byte: past 255 shaders in one mesh the faces of the others take
// the default shader, with a warning, and no index wraps onto another face's shader.
TEST_F(MeshFiles, ObjMeshesHoldAtMost255Shaders) {
  std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  std::vector<KtNode*> shaders;
  for (int i = 0; i < 300; ++i) {
    shaders.push_back(KiNode("flat"));
    KiNodeSetStr(shaders.back(), "name", ("s" + std::to_string(i)).c_str());
    // Every face asks for a shader of its own, so the table fills up after face 254.
    text += "usemtl s" + std::to_string(i) + "\nf 1 2 3\n";
  }
  const std::string path = Write("crowd.obj", text);
  const std::vector<KtNode*> m = Obj(path);
  ASSERT_EQ(m.size(), 1u);
  const std::vector<KtNode*> table = Nodes(m[0], "shader");
  const std::vector<uint8_t> faces = Bytes(m[0], "shidxs");
  // 255 named shaders at 0 to 254 plus the default at 255, the last value a byte can hold. The 45
  // faces from s255 to s299 all point at that last entry.
  ASSERT_EQ(table.size(), 256u);
  ASSERT_EQ(faces.size(), 300u);
  // Looks each face up through the table instead of checking raw indices, so the order of the
  // entries is free to change.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(table[faces[i]], i < 255 ? shaders[i] : TheUniverse()->default_shader) << i;
  EXPECT_EQ(Warnings("[obj] " + path +
                     ": more than 255 shaders in one mesh -- the faces of the others get the "
                     "default shader"),
            1);
}

TEST_F(MeshFiles, RefusedFiles) {
  const std::string missing = dir_ + "/missing.obj";
  const std::string cube = ObjCube("\n", false);
  // A gzip stream cut in the middle: what was read before the cut must not count.
  const std::string whole = WriteGz("whole.obj.gz", cube + "o second\n" + cube + "o third\n" + cube);
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string truncated = Write("truncated.obj.gz", bytes.substr(0, bytes.size() * 2 / 3));
  // The shortest length that is refused. NamesUpTo1023CharactersAreRead covers the longest one
  // accepted.
  const std::string long_name(1024, 'a');
  // A FIFO would wait for a writer, a device never end: neither is opened.
  const std::string fifo = dir_ + "/fifo.obj";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    std::string path;
    bool ply;
    std::string error;
  } kCases[] = {
      {"", false, "[obj] can't open file, no filename supplied"},
      {"", true, "[ply] can't open file, no filename supplied"},
      {long_name, false, "[obj] filename too long (size is 1024, max is 1024): " + long_name},
      {long_name, true, "[ply] filename too long (size is 1024, max is 1024): " + long_name},
      {missing, false, "[obj] could not open OBJ file " + missing},
      {dir_ + "/missing.ply", true,
       "[ply] error while reading PLY file " + dir_ + "/missing.ply: Unable to open file"},
      {fifo, false, "[obj] " + fifo + " is not a regular file"},
      {fifo, true, "[ply] " + fifo + " is not a regular file"},
      {"/dev/zero", false, "[obj] /dev/zero is not a regular file"},
      {"/dev/urandom", true, "[ply] /dev/urandom is not a regular file"},
  };
  for (const auto& c : kCases) {
    Forget();
    // Starts as true, so the false expected below has to come from the reader.
    bool ok = true;
    std::vector<KtNode*> made;
    // A read that blocked on the FIFO or ran on through a device would otherwise hang the whole
    // test run. The time limit turns that into a failure of the named case.
    FinishesWithin(std::chrono::seconds(20), c.path,
                   [&] { made = c.ply ? Ply(c.path, &ok) : Obj(c.path, &ok); });
    EXPECT_FALSE(ok) << c.error;
    EXPECT_TRUE(made.empty()) << c.error;
    EXPECT_EQ(Errors(c.error), 1) << c.error;
  }

  Forget();
  const uint32_t before = TheUniverse()->live_nodes;
  bool ok = true;
  EXPECT_TRUE(Obj(truncated, &ok).empty());
  EXPECT_FALSE(ok);
  // An empty result alone would not show nodes that were created and then left in the universe.
  // The live count does.
  EXPECT_EQ(TheUniverse()->live_nodes, before);
  EXPECT_EQ(LineCount(), 1u);
}

// The longest name that is read, in directories of the test's own.
TEST_F(MeshFiles, NamesUpTo1023CharactersAreRead) {
  // 9 is the length of "/cube.obj", so the directory must come to 1014 characters. Each round adds
  // a slash and 199 letters, which keeps a component below the usual limit of 255. From 25
  // characters the loop reaches 825, then a slash and 188 letters make 1014.
  std::string path = dir_;
  while (path.size() + 200 < 1023 - 9) path += "/" + std::string(199, 'd');
  path += "/" + std::string(1023 - 9 - path.size() - 1, 'n');
  fs::create_directories(path);
  path += "/cube.obj";
  ASSERT_EQ(path.size(), 1023u);
  std::ofstream(path) << ObjCube("\n", false);
  bool ok = false;
  const std::vector<KtNode*> m = Obj(path, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_STREQ(KiNodeGetName(m[0]), "cube.obj");
}

// PlyCube() uses these values as indices into its table of format names, so the order here and
// there must agree.
enum class PlyFormat { kAscii, kLittle, kBig };

// Binary values in the file's byte order.
template <class T>
void Put(std::string& out, T value, PlyFormat format) {
  // Copies the host's own bytes and reverses them for kBig, which counts on a little-endian host.
  // uint16_t(1) goes out as 01 00 or, for kBig, as 00 01. T decides how many bytes are written,
  // hence the casts at the calls.
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof b);
  if (format == PlyFormat::kBig) std::reverse(b, b + sizeof b);
  out.append(b, sizeof b);
}

// The cube with normals, an element and properties that the reader must read past, and the
// type names of the one spelling or the other.
std::string PlyCube(PlyFormat format, bool sized_names) {
  auto t = [&](const char* plain, const char* sized) { return std::string(sized_names ? sized : plain); };
  const char* kFormats[] = {"ascii", "binary_little_endian", "binary_big_endian"};
  std::string s = std::string("ply\nformat ") + kFormats[int(format)] + " 1.0\ncomment made by a test\n";
  // "red" sits between the position and the normal, so a reader that assumed the six floats to be
  // adjacent would be one byte off in the binary files. The normals are doubles and need
  // converting.
  s += "element vertex 8\nproperty " + t("float", "float32") + " x\nproperty " + t("float", "float32") +
       " y\nproperty " + t("float", "float32") + " z\nproperty " + t("uchar", "uint8") + " red\n";
  s += "property " + t("double", "float64") + " nx\nproperty " + t("double", "float64") + " ny\nproperty " +
       t("double", "float64") + " nz\n";
  // The "edge" element lies between vertices and faces. Its row has to be consumed, four bytes in
  // binary, or the faces would be read from the wrong place.
  s += "element edge 1\nproperty " + t("short", "int16") + " v1\nproperty " + t("ushort", "uint16") + " v2\n";
  s += "element face 6\nproperty list " + t("char", "int8") + " " + t("uint", "uint32") + " vertex_indices\n";
  s += "property list " + t("uchar", "uint8") + " " + t("int", "int32") + " other\nend_header\n";
  const std::vector<float> n = CubeNormals();
  for (int i = 0; i < 8; ++i) {
    const float* p = kCubePoints[i];
    if (format == PlyFormat::kAscii) {
      s += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " 255 ";
      char text[96];
      // Seventeen significant digits bring a double back exactly. The six decimals of
      // std::to_string are enough for the positions, which are 0 or 1, but not for the normals.
      std::snprintf(text, sizeof text, "%.17g %.17g %.17g\n", double(n[3 * i]), double(n[3 * i + 1]),
                    double(n[3 * i + 2]));
      s += text;
      continue;
    }
    for (int c = 0; c < 3; ++c) Put(s, p[c], format);
    Put(s, uint8_t(255), format);
    for (int c = 0; c < 3; ++c) Put(s, double(n[3 * i + c]), format);
  }
  if (format == PlyFormat::kAscii) {
    s += "0 1\n";
    // A face row holds two lists: the count 4 with its indices, then the count 2 with -7 and 7 for
    // "other", which the reader has to step over to find the next face.
    for (const auto& f : kCubeFaces)
      s += "4 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + " " +
           std::to_string(f[3]) + " 2 -7 7\n";
    return s;
  }
  Put(s, int16_t(0), format);
  Put(s, uint16_t(1), format);
  for (const auto& f : kCubeFaces) {
    // The widths must match the types declared in the header: 1 + 16 bytes for the indices and 1 +
    // 8 for "other", 26 bytes per face.
    Put(s, int8_t(4), format);
    for (uint32_t i : f) Put(s, i, format);
    Put(s, uint8_t(2), format);
    Put(s, int32_t(-7), format);
    Put(s, int32_t(7), format);
  }
  return s;
}

TEST_F(MeshFiles, PlyCubeReadsAlikeInEveryFormat) {
  for (PlyFormat format : {PlyFormat::kAscii, PlyFormat::kLittle, PlyFormat::kBig})
    for (bool sized : {false, true}) {
      const std::string what = std::to_string(int(format)) + (sized ? " sized" : " plain");
      bool ok = false;
      const std::vector<KtNode*> m = Ply(Write("cube.ply", PlyCube(format, sized)), &ok);
      EXPECT_TRUE(ok) << what;
      ASSERT_EQ(m.size(), 1u) << what;
      ExpectCube(m[0]);
      EXPECT_STREQ(KiNodeGetName(m[0]), "cube.ply");
      const std::vector<float> n = Floats(m[0], "nlist"), expected = CubeNormals();
      ASSERT_EQ(n.size(), expected.size()) << what;
      // Normals pass through double and back, so a small tolerance is used here, while
      // ExpectCube() compares positions exactly.
      for (size_t i = 0; i < n.size(); ++i) EXPECT_NEAR(n[i], expected[i], 1e-7) << what;
      EXPECT_EQ(Uints(m[0], "nidxs"), CubeIndices()) << what;
      KiNodeDestroy(m[0]);
    }
}

TEST_F(MeshFiles, PlyDropsFacesOfMissingVertices) {
  // Faces come before the vertices they name, and "y" before "x" with no "z" at all. The row "1 0"
  // therefore means (0, 1, 0). With four vertices, index 4 is one too many and -1 one too few, so
  // just the first face remains.
  const std::string text =
      "ply\r\nformat ascii 1.0\r\nelement face 3\r\nproperty list uchar int vertex_indices\r\n"
      "element vertex 4\r\nproperty float y\r\nproperty float x\r\nend_header\r\n"
      "3 0 1 2\r\n3 0 1 4\r\n3 -1 2 3\r\n"
      "1 0\n2 0\n3 0\n4 0\n";
  const std::vector<KtNode*> m = Ply(Write("faces_first.ply", text));
  ASSERT_EQ(m.size(), 1u);
  // All four vertices stay although the remaining face uses three. Unlike the OBJ reader, this one
  // does not trim the list to the range in use.
  EXPECT_EQ(Floats(m[0], "vlist"), (std::vector<float>{0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0}));
  EXPECT_EQ(Uints(m[0], "vidxs"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(Uints(m[0], "nsides"), (std::vector<uint32_t>{3}));
  EXPECT_EQ(Count(m[0], "nlist"), 0u);

  // Components without "x" and "nx" are read past: no vertices, no normals.
  const std::vector<KtNode*> empty = Ply(Write("no_x.ply",
                                               "ply\nformat ascii 1.0\nelement vertex 2\nproperty float "
                                               "y\nproperty float nz\nend_header\n1 2\n3 4\n"));
  // Even without usable vertices the file is well formed, so a mesh node is still made.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(Count(empty[0], "vlist"), 0u);
  EXPECT_EQ(Count(empty[0], "nlist"), 0u);
}

TEST_F(MeshFiles, PlyMalformedFilesFail) {
  // Cutting five bytes off this file damages only the last face's "other" list. A short file must
  // fail even where the missing values would have been ignored.
  const std::string cube = PlyCube(PlyFormat::kLittle, false);
  // Cutting twelve characters leaves the last row as "4 3 0": a list that promises four indices
  // and holds two.
  const std::string ascii = PlyCube(PlyFormat::kAscii, false);
  // The two huge counts fit in 32 bits but promise far more data than follows. The expected error
  // is the end of the file, the same as for an ordinary cut.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"magic", "plx\nformat ascii 1.0\nend_header\n", "Wrong magic number. Expected 'ply'"},
      {"empty", "", "Wrong magic number. Expected 'ply'"},
      {"binary cut", cube.substr(0, cube.size() - 5), "Unexpected end of file"},
      {"ascii cut", ascii.substr(0, ascii.size() - 12), "Unexpected end of file"},
      {"header cut", "ply\nformat ascii 1.0\nelement vertex 1\n", "Unexpected end of file"},
      {"huge count",
       "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\nend_header\n",
       "Unexpected end of file"},
      {"huge list",
       "ply\nformat ascii 1.0\nelement face 1\nproperty list uint int vertex_indices\nend_header\n"
       "4000000000 1 2 3\n",
       "Unexpected end of file"},
  };
  for (const auto& c : kCases) {
    Forget();
    const std::string path = Write("bad.ply", c.bytes);
    bool ok = true;
    EXPECT_TRUE(Ply(path, &ok).empty()) << c.what;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(Errors("[ply] error while reading PLY file " + path + ": " + c.error), 1) << c.what;
  }
  // Other malformed headers fail with a message of their own.
  for (const char* header :
       {"ply\nformat ascii 1.0\nproperty float x\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n",
        "ply\nformat text 1.0\nend_header\n", "ply\nelement vertex 0\nend_header\n",
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\nabc\n"}) {
    Forget();
    bool ok = true;
    EXPECT_TRUE(Ply(Write("bad.ply", header), &ok).empty()) << header;
    EXPECT_FALSE(ok) << header;
    // The wording is left open here and just one logged line is required. The inputs are a
    // property before any element, an unknown type, an unknown format, no format line, and a word
    // where a number belongs.
    EXPECT_EQ(LineCount(), 1u) << header;
  }
}

// Every prefix of a file, and copies with bytes changed at random: a read either fails or gives
// a mesh whose every index names an element it holds. (A list that came out holding a NaN or an
// infinity is refused by the node, and the mesh's validation then refuses the mesh.)
TEST_F(MeshFiles, DamagedFilesGiveSoundMeshesOrNone) {
  const auto within = [](const std::vector<uint32_t>& indices, uint32_t count) {
    // A count of 0 passes because a refused list leaves its indices behind with nothing to compare
    // them to.
    for (uint32_t i : indices) ASSERT_TRUE(count == 0 || i < count) << i << " of " << count;
  };
  const auto sound = [&](const std::vector<KtNode*>& made) {
    for (const KtNode* m : made) {
      within(Uints(m, "vidxs"), Count(m, "vlist"));
      within(Uints(m, "nidxs"), Count(m, "nlist"));
      within(Uints(m, "uvidxs"), Count(m, "uvlist"));
      // Summed in 64 bits, so damaged side counts cannot wrap around to the right total.
      uint64_t corners = 0;
      for (uint32_t n : Uints(m, "nsides")) corners += n;
      ASSERT_EQ(corners, Count(m, "vidxs"));
    }
  };
  // Adds uvs, normals, full corner triples and a second mesh to the cube, so damage can hit those
  // paths too.
  std::string obj = ObjCube("\r\n", true) + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\ng next\nf -1 -2 -3\n";
  const std::string files[] = {PlyCube(PlyFormat::kAscii, false), PlyCube(PlyFormat::kLittle, true),
                               PlyCube(PlyFormat::kBig, false), obj};
  uint32_t seed = 12345;
  // A linear congruential generator on wrapping 32-bit arithmetic. The fixed seed repeats the same
  // damage on every run, so a failure can be reproduced.
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  KiMsgSetCallback(nullptr);
  for (const std::string& file : files) {
    // Compares addresses, so the loop variable must stay a reference and the OBJ text must stay
    // last in the array.
    const bool is_obj = &file == &files[3];
    const auto read = [&](const std::string& bytes) {
      const std::string path = Write(is_obj ? "damaged.obj" : "damaged.ply", bytes);
      const std::vector<KtNode*> made = is_obj ? Obj(path) : Ply(path);
      sound(made);
      // Destroyed after every read, or the nodes of the many damaged copies would pile up.
      for (KtNode* m : made) KiNodeDestroy(m);
    };
    // Lengths 0, 3, 6 and so on, beginning with the empty file and stopping short of the whole
    // one.
    for (size_t n = 0; n < file.size(); n += 3) read(file.substr(0, n));
    for (int k = 0; k < 200; ++k) {
      std::string bytes = file;
      // The new value comes from the top byte, since the low bits of such a generator repeat
      // quickly. The right side of an assignment is evaluated first, so the value is drawn before
      // the position.
      for (int j = 0; j < 3; ++j) bytes[next() % bytes.size()] = char(next() >> 24);
      read(bytes);
    }
  }
}

// Whether an info line reads `head`, a duration, then `tail`.
bool Reported(const std::string& head, const std::string& tail) {
  // The size must exceed head and tail together, so the two cannot overlap and at least one
  // character is left for the duration, whose value changes from run to run.
  for (const LoggedLine& l : CapturedLines())
    if (l.severity == KI_SEVERITY_INFO && l.text.size() > head.size() + tail.size() &&
        l.text.starts_with(head) && l.text.ends_with(tail))
      return true;
  return false;
}

TEST_F(MeshFiles, ReadsAreReported) {
  // Six cube faces in the mesh named after the file plus one in "other" make the 7 faces over 2
  // meshes.
  const std::string obj = ObjCube("\n", false) + "o other\nf 1 2 3\n";
  Obj(Write("cube.obj", obj));
  EXPECT_TRUE(Reported("[obj] read " + std::to_string(obj.size()) + " bytes in ", ", 7 faces over 2 meshes"));
  // One face in one mesh checks the singular forms of both words.
  const std::string one = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  Obj(Write("one.obj", one));
  EXPECT_TRUE(Reported("[obj] read " + std::to_string(one.size()) + " bytes in ", ", 1 face over 1 mesh"));
  Ply(Write("cube.ply", PlyCube(PlyFormat::kAscii, false)));
  // The duration ends this line, so the tail is empty and only the head is really matched.
  EXPECT_TRUE(Reported("[ply] read 8 vertices, 8 normals, 6 faces in ", ""));
}

}  // namespace
}  // namespace kivrel::testing
