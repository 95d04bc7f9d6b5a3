// Tiles for the image shader: 2 x 1 float images in the test's directory whose red channel
// names the tile and whose green channel tells the left texel (0) from the right one (1).
#pragma once

#include <cstdio>
#include <string>

#include "scene/node_jobs.h"
#include "trace/texture_fixture.h"

namespace kivrel::testing {

inline float TileRed(int id) { return float(id) / 16384; }

// "tex.NNNN.tif" for tile number n.
inline std::string TileName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "tex.%04d.tif", n);
  return name;
}

inline void WriteTileImage(const std::string& path, int id) {
  const float r = TileRed(id);
  const float pixels[8] = {r, 0, 0.25f, 1, r, 1, 0.25f, 1};
  OIIO::ImageSpec spec(2, 1, 4, OIIO::TypeFloat);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeFloat, pixels) && out->close())
      << path;
}

class ImageTest : public TextureTest {
 protected:
  void WriteImageFile(const std::string& name, int id) { WriteTileImage(Path(name), id); }
  void WriteTile(int n) { WriteImageFile(TileName(n), n); }

  // An image node with the closest filter, updated at its first lookup.
  static KtNode* Image(const std::string& filename) {
    KtNode* node = KiNode("image");
    KiNodeSetStr(node, "filename", filename.c_str());
    KiNodeSetStr(node, "filter", "closest");
    return node;
  }

  // The node's output at (u, v) on a fresh camera-hit context of thread 0.
  KtRGBA Eval(KtNode* node, float u, float v) {
    UpdateNode(node);
    KtShaderGlobals* sg = Context();
    sg->u = u;
    sg->v = v;
    KiShaderEvaluate(node, sg);
    const KtRGBA out = sg->out.RGBA;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
    return out;
  }
};

}  // namespace kivrel::testing
