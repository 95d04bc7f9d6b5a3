// Whole renders of procedurals that name mesh files: a cube read from every form of OBJ and PLY
// file renders as the polymesh made by hand does, and the normals a PLY file carries are what
// the N output shows.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../render/image_fixture.h"
#include "ki.h"
#include "ki/driver.h"

namespace kivrel::testing {
namespace {

namespace fs = std::filesystem;

// Corners 0 to 3 lie at z = 0 and 4 to 7 above them at z = 1. The OBJ, PLY and scene file writers
// and the hand-made mesh share these two tables, so their cubes differ in encoding alone.
const float kCubePoints[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Corners run counter-clockwise seen from outside, so the face normals point outwards: {4, 5, 6,
// 7} gives +z and {0, 3, 2, 1} gives -z.
const uint32_t kCubeFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                   {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

// The pixels of the N output, caught by a driver type of the test's own.
struct VectorFrame {
  // Three floats a pixel, row by row. RenderWith sets the size before rendering, because Write
  // uses width as its row stride and does not check bounds.
  int width = 0, height = 0;
  std::vector<float> xyz;
  std::mutex lock;
};
// A static frame, since the driver's callbacks are plain functions that have no access to the
// fixture.
VectorFrame& Normals() {
  static VectorFrame frame;
  return frame;
}

bool OnlyVectors(const KtNode*, uint8_t type) { return type == KI_TYPE_VECTOR; }
const char** NoExtension() { return nullptr; }
void Open(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) {}
// Asks for all buckets, so the whole frame reaches Write.
bool Needs(KtNode*, int, int, int, int, int) { return true; }
void Prepare(KtNode*, int, int, int, int, int) {}
void Process(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int, int) {}
void Write(KtNode*, KtOutputIterator* outputs, KtAOVSampleIterator*, int x, int y, int w, int h) {
  int type = 0;
  const void* data = nullptr;
  // The iterator is rewound first so that GetNext yields the first output, the one this driver is
  // given.
  KiOutputIteratorReset(outputs);
  if (!KiOutputIteratorGetNext(outputs, nullptr, &type, &data) || !data) return;
  VectorFrame& f = Normals();
  // The scene renders with two threads, so the shared frame is written under its lock.
  std::lock_guard<std::mutex> hold(f.lock);
  const auto* v = static_cast<const float*>(data);
  // The data covers just the bucket, while the frame has full rows. For an 8 by 8 bucket at (8,
  // 8), pixel i = 2, j = 1 is read from float (1 * 8 + 2) * 3 = 30 and stored at (9 * 24 + 10) * 3
  // = 678.
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      std::memcpy(&f.xyz[(size_t(y + j) * f.width + x + i) * 3], v + (size_t(j) * w + i) * 3, 12);
}
void Close(KtNode*, KtOutputIterator*) {}
void NoParams(KtList*, KtMetaDataStore*) {}
void Init(KtNode* node, void*) { KiDriverInitialize(node, false, nullptr); }
void Finish(KtNode* node) { KiDriverDestroy(node); }
// The tables are filled by position, so the functions must stay in the order in which the method
// structs declare them.
const KtDriverMethods kVectorDriver = {OnlyVectors, NoExtension, Open, Needs, Prepare, Process, Write, Close};
const KtCommonMethods kVectorCommon = {NoParams, Init, nullptr, Finish};
const KtNodeMethods kVectorMethods = {&kVectorCommon, &kVectorDriver};

// Pixel p has its colour at rgba[4 * p] and its normal at n[3 * p].
struct Frames {
  std::vector<float> rgba, n;
};

// Three faces of the cube [0, 1]^3 seen along (-4, -3, -5) by an orthographic camera.
class MeshFileRender : public ImageRender {
 protected:
  // Makes the temporary directory and does not open a session: RenderWith calls the base SetUp and
  // TearDown itself, which lets one test render several times.
  void SetUp() override {
    char tmpl[] = "/tmp/ki_mesh_render_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A session of its own for each render.
  Frames RenderWith(const std::function<void()>& geometry) {
    ImageRender::SetUp();
    // The type belongs to the session and must be installed before Load, whose scene has a node of
    // it.
    KiNodeEntryInstall(KI_NODE_DRIVER, KI_TYPE_NONE, "vector_capture", nullptr, &kVectorMethods, nullptr);
    Frames out;
    const bool loaded = Load(R"(
options { xres 24 yres 24 AA_samples 1 threads 2 bucket_size 8 camera cam
          outputs 2 1 STRING "RGBA RGBA filter capture" "N VECTOR filter normals" }
ortho_camera { name cam position 4.5 3.5 5.5 look_at 0.5 0.5 0.5
               screen_window_min -1.2 -1.2 screen_window_max 1.2 1.2 }
box_filter { name filter width 1 }
vector_capture { name normals }
)");
    EXPECT_TRUE(loaded);
    AddCapture();
    // Runs with the scene loaded and not yet rendered, so the callback may add shapes or change
    // options.
    geometry();
    VectorFrame& n = Normals();
    // Must equal xres and yres in the scene above. The frame is zeroed so that normals of an
    // earlier render do not remain.
    n.width = n.height = 24;
    n.xyz.assign(24 * 24 * 3, 0.0f);
    EXPECT_EQ(Render(), KI_SUCCESS);
    // Copied out before the session closes, as the next render reuses both frames.
    out.rgba = frame_.rgba;
    out.n = n.xyz;
    ImageRender::TearDown();
    return out;
  }

  void Procedural(const std::string& path) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "dso", path.c_str());
    // The box encloses the unit cube with a margin of 0.1 on all sides.
    KiNodeSetPnt(p, "min", -0.1f, -0.1f, -0.1f);
    KiNodeSetPnt(p, "max", 1.1f, 1.1f, 1.1f);
  }

  std::string File(const std::string& name, const std::string& bytes, bool gzip = false) {
    const std::string path = dir_ + "/" + name;
    if (!gzip) {
      // The temporary stream closes at the end of this statement, so the file is complete when its
      // path is returned.
      std::ofstream(path, std::ios::binary) << bytes;
      return path;
    }
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, bytes.data(), unsigned(bytes.size()));
    gzclose(f);
    return path;
  }

  std::string dir_;
};

void HandMadeCube() {
  std::vector<uint32_t> idx, sides(6, 4);
  for (const auto& f : kCubeFaces) idx.insert(idx.end(), f, f + 4);
  KtNode* m = KiNode("polymesh");
  KiNodeSetArray(m, "vlist", KiArrayConvert(8, 1, KI_TYPE_POINT, kCubePoints));
  KiNodeSetArray(m, "vidxs", KiArrayConvert(24, 1, KI_TYPE_UINT, idx.data()));
  KiNodeSetArray(m, "nsides", KiArrayConvert(6, 1, KI_TYPE_UINT, sides.data()));
  // The corners are shared, so smoothing blends the three faces meeting at each one. That is the
  // normal CornerNormal computes, and it lets the PLY files be held against this mesh.
  KiNodeSetBool(m, "smoothing", true);
}

std::string ObjCube(const char* eol, bool negative) {
  std::string s;
  for (const auto& p : kCubePoints)
    s += "v " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + eol;
  for (const auto& f : kCubeFaces) {
    s += "f";
    // OBJ counts vertices from 1, and negative numbers count back from the last one read. Corner 0
    // is written as 1 or -8, corner 7 as 8 or -1.
    for (uint32_t i : f) s += " " + std::to_string(negative ? int(i) - 8 : int(i) + 1);
    s += eol;
  }
  return s;
}

// Appends the value's bytes as they lie in memory, reversed for big endian; this relies on a
// little-endian host. A single byte, such as a face's corner count, is the same either way.
template <class T>
void Put(std::string& out, T value, bool big) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof b);
  if (big) std::reverse(b, b + sizeof b);
  out.append(b, sizeof b);
}

// The cube with the normal of each vertex given by `normal`.
std::string PlyCube(const char* format, const std::function<KtVector(const float*)>& normal) {
  const bool ascii = std::strcmp(format, "ascii") == 0, big = std::strcmp(format, "binary_big_endian") == 0;
  // The header fixes the layout of the body: six floats a vertex, then for each face a one-byte
  // count and four-byte indices. Change the loops below together with it.
  std::string s = std::string("ply\nformat ") + format +
                  " 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
                  "property float nx\nproperty float ny\nproperty float nz\n"
                  "element face 6\nproperty list uchar uint vertex_indices\nend_header\n";
  for (const auto& p : kCubePoints) {
    const KtVector n = normal(p);
    const float v[6] = {p[0], p[1], p[2], n.x, n.y, n.z};
    for (float f : v) {
      if (!ascii) {
        Put(s, f, big);
        continue;
      }
      char text[32];
      // Nine significant digits bring a float back exactly, so the text file holds the same values
      // as the binary ones.
      std::snprintf(text, sizeof text, "%.9g ", double(f));
      s += text;
    }
    if (ascii) s += "\n";
  }
  for (const auto& f : kCubeFaces) {
    if (ascii) {
      s += "4";
      for (uint32_t i : f) s += " " + std::to_string(i);
      s += "\n";
      continue;
    }
    Put(s, uint8_t(4), big);
    for (uint32_t i : f) Put(s, i, big);
  }
  return s;
}

KtVector CornerNormal(const float* p) {
  // Maps coordinates 0 and 1 to -1 and 1, then scales to unit length: corner (1, 1, 0) gets about
  // (0.577, 0.577, -0.577).
  const float k = 1 / std::sqrt(3.0f);
  return {(2 * p[0] - 1) * k, (2 * p[1] - 1) * k, (2 * p[2] - 1) * k};
}

void ExpectSameFrames(const Frames& got, const Frames& expected, const std::string& what) {
  // The sizes are asserted first because the loops index both frames by the size of one.
  ASSERT_EQ(got.rgba.size(), expected.rgba.size());
  ASSERT_EQ(got.n.size(), expected.n.size());
  int differing = 0;
  // Differing components are counted and reported once, instead of one failure for each.
  for (size_t i = 0; i < got.rgba.size(); ++i) differing += std::fabs(got.rgba[i] - expected.rgba[i]) > 1e-3f;
  for (size_t i = 0; i < got.n.size(); ++i) differing += std::fabs(got.n[i] - expected.n[i]) > 1e-3f;
  EXPECT_EQ(differing, 0) << what;
}

TEST_F(MeshFileRender, ACubeFromEveryFileRendersAsThePolymesh) {
  const Frames reference = RenderWith(HandMadeCube);
  float coverage = 0;
  // Sums every fourth value, the alpha. Without the check on it, frames that were all empty would
  // compare as equal and pass.
  for (size_t i = 3; i < reference.rgba.size(); i += 4) coverage += reference.rgba[i];
  ASSERT_GT(coverage, 100.0f);  // the cube fills a good part of the frame

  const struct {
    const char* what;
    std::string path;
  } kCases[] = {
      {"obj", File("cube.obj", ObjCube("\n", false))},
      {"obj, negative indices, CR LF, gzip", File("cube.obj.gz", ObjCube("\r\n", true), true)},
      {"ply ascii", File("a.ply", PlyCube("ascii", CornerNormal))},
      {"ply little endian", File("l.ply", PlyCube("binary_little_endian", CornerNormal))},
      {"ply big endian", File("b.ply", PlyCube("binary_big_endian", CornerNormal))},
  };
  for (const auto& c : kCases) ExpectSameFrames(RenderWith([&] { Procedural(c.path); }), reference, c.what);
}

// Every vertex of this file has one tilted normal, which no smoothing of the cube could give.
TEST_F(MeshFileRender, PlyNormalsShowInTheNOutput) {
  const std::string path = File("tilted.ply", PlyCube("binary_big_endian", [](const float*) {
                                  // Already of unit length (0.36 + 0.64 = 1), so normalising
                                  // leaves the expected values as they are.
                                  return KtVector{0.6f, 0, 0.8f};
                                }));
  const Frames f = RenderWith([&] { Procedural(path); });
  int covered = 0;
  for (size_t p = 0; p < f.n.size() / 3; ++p) {
    // Pixels without full alpha are skipped, since they need not show the surface's normal.
    if (f.rgba[4 * p + 3] < 1) continue;
    ++covered;
    EXPECT_NEAR(f.n[3 * p], 0.6f, 1e-3) << p;
    EXPECT_NEAR(f.n[3 * p + 1], 0.0f, 1e-3) << p;
    EXPECT_NEAR(f.n[3 * p + 2], 0.8f, 1e-3) << p;
  }
  // Keeps the test from passing because the loop skipped all pixels.
  EXPECT_GT(covered, 100);
}

// A file cut short leaves its procedural empty and, with "abort_on_error" off, the render whole; a face
// naming a vertex that does not exist is left out and the rest of the mesh renders.
TEST_F(MeshFileRender, BrokenFilesRenderWithoutTheirFaults) {
  const std::string ply = PlyCube("binary_little_endian", CornerNormal);
  const std::string obj = ObjCube("\n", false);
  // The compressed file is written whole and read back as raw bytes, so that it can be cut in the
  // middle of its stream.
  std::ifstream in(File("whole.obj.gz", obj + obj, true), std::ios::binary);
  const std::string gz{std::istreambuf_iterator<char>(in), {}};
  // A binary face takes 1 + 4 * 4 = 17 bytes, so dropping 7 cuts into the last one. In the OBJ
  // case the cube has eight vertices and numbering starts at 1, which puts both 9 and 0 out of
  // range.
  const struct {
    const char* what;
    std::string path;
    bool empty;
  } kCases[] = {
      {"cut ply", File("cut.ply", ply.substr(0, ply.size() - 7)), true},
      {"cut gzip stream", File("cut.obj.gz", gz.substr(0, gz.size() / 2)), true},
      {"obj with faces of vertices 9 and 0", File("nine.obj", obj + "f 1 2 9\nf 1 2 0\n"), false},
  };
  for (const auto& c : kCases) {
    const Frames f = RenderWith([&] {
      // Set inside the callback because the options node belongs to the session that RenderWith
      // opens.
      KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
      Procedural(c.path);
    });
    float alpha = 0;
    for (size_t i = 3; i < f.rgba.size(); i += 4) alpha += f.rgba[i];
    if (c.empty)
      EXPECT_EQ(alpha, 0.0f) << c.what;
    else
      EXPECT_GT(alpha, 100.0f) << c.what;
  }
}

// The cube as a polymesh block of a scene file, with the extra parameters given.
std::string KsfCube(const std::string& extra) {
  // An array is written as its element count, key count and type, followed by the values.
  std::string s = "polymesh { " + extra + " nsides 6 1 UINT 4 4 4 4 4 4 vidxs 24 1 UINT";
  for (const auto& f : kCubeFaces)
    for (uint32_t i : f) s += " " + std::to_string(i);
  s += " vlist 8 1 POINT";
  for (const auto& p : kCubePoints)
    for (int k = 0; k < 3; ++k) s += " " + std::to_string(p[k]);
  return s + " }\n";
}

// The text counterpart of Procedural(), with the same box, for use in a scene or inside another
// procedural's file.
std::string ProceduralBlock(const std::string& path, const std::string& extra) {
  return "procedural { " + extra + " dso \"" + path + "\" min -0.1 -0.1 -0.1 max 1.1 1.1 1.1 }\n";
}

// A shape that a procedural makes takes the procedural's id unless it sets its own, through
// procedurals within procedurals: the ID output of the cube's top shows which one applies.
TEST_F(MeshFileRender, ShapesTakeTheIdOfTheirProcedural) {
  const std::string obj = File("cube.obj", ObjCube("\n", false));
  const std::string plain = File("plain.ksf", KsfCube(""));
  const std::string own = File("own.ksf", KsfCube("id 9"));
  const std::string nested = File("nested.ksf", ProceduralBlock(plain, ""));
  const std::string nested_own = File("nested_own.ksf", ProceduralBlock(plain, "id 4"));
  // The nearest id wins: the shape's own, then that of the procedural making it, then the one
  // around that. With 7 outside and 4 inside the cube gets 4; with none set it gets 0.
  const struct {
    std::string procedural;
    int id;
  } kCases[] = {
      {ProceduralBlock(obj, "id 5"), 5},    {ProceduralBlock(obj, ""), 0},
      {ProceduralBlock(plain, "id 6"), 6},  {ProceduralBlock(own, "id 6"), 9},
      {ProceduralBlock(nested, "id 7"), 7}, {ProceduralBlock(nested_own, "id 7"), 4},
      {ProceduralBlock(nested_own, ""), 4},
  };
  for (const auto& c : kCases) {
    ImageRender::SetUp();
    // The camera looks down z at a window from 0.3 to 0.7 in x and y, well inside the cube's top,
    // so all 16 pixels hit it. The closest filter keeps ids whole where averaging could mix them.
    ASSERT_TRUE(Load(R"(
options { xres 4 yres 4 AA_samples 1 camera cam outputs 1 1 STRING "ID INT closest capture" }
ortho_camera { name cam position 0.5 0.5 5 look_at 0.5 0.5 0
               screen_window_min -0.2 -0.2 screen_window_max 0.2 0.2 }
closest_filter { name closest }
)" + c.procedural));
    AddCapture();
    EXPECT_EQ(Render(), KI_SUCCESS);
    // The id arrives as a float in the first of the pixel's four values.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(frame_.rgba[size_t(i) * 4], float(c.id)) << c.procedural;
    ImageRender::TearDown();
  }
}

}  // namespace
}  // namespace kivrel::testing
