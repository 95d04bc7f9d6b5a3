// Whole renders of procedurals under an orthographic camera that looks down -z on the square
// [-4, 4] x [-4, 4], one pixel for each 0.25 x 0.25 square; with a loader function that the
// tests hand over as "funcptr" and that counts its calls.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../render/image_fixture.h"
#include "ki/plugin.h"

namespace kivrel::testing {

// The calls the test loader received, reset by each fixture.
struct LoaderCalls {
  std::atomic<int> loads{0}, plugin_inits{0}, inits{0}, cleanups{0};
  std::atomic<KtNode*> last_made{nullptr};
  std::mutex lock;
  std::map<std::string, int> inits_by_node;

  void reset() {
    loads = plugin_inits = inits = cleanups = 0;
    last_made = nullptr;
    std::lock_guard<std::mutex> hold(lock);
    inits_by_node.clear();
  }
  int initsOf(const char* name) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = inits_by_node.find(name);
    return it == inits_by_node.end() ? 0 : it->second;
  }
};
inline LoaderCalls& Calls() {
  static LoaderCalls calls;
  return calls;
}

// The node's "data" names spheres as "x y z r" groups; a fifth word, when present before
// them, names the first sphere.
struct TestLoader {
  static int Init(KtNode* node, void** user_data) {
    ++Calls().inits;
    {
      std::lock_guard<std::mutex> hold(Calls().lock);
      ++Calls().inits_by_node[KiNodeGetStr(node, "name")];
    }
    *user_data = node;
    return 1;
  }
  static int Cleanup(void*) {
    ++Calls().cleanups;
    return 1;
  }
  static std::vector<float> Numbers(const KtNode* node) {
    std::vector<float> out;
    const char* text = KiNodeGetStr(node, "data");
    for (char* end = nullptr; text && *text; text = end) {
      const float f = std::strtof(text, &end);
      if (end == text) break;
      out.push_back(f);
    }
    return out;
  }
  static int NumNodes(void* user_data) { return int(Numbers(static_cast<KtNode*>(user_data)).size() / 4); }
  static KtNode* GetNode(void* user_data, int i) {
    const std::vector<float> n = Numbers(static_cast<KtNode*>(user_data));
    KtNode* sphere = KiNode("sphere");
    KiNodeSetArray(sphere, "center",
                   KiArray(1, 1, KI_TYPE_POINT, KtPoint{n[4 * i], n[4 * i + 1], n[4 * i + 2]}));
    KiNodeSetArray(sphere, "radius", KiArray(1, 1, KI_TYPE_FLOAT, double(n[4 * i + 3])));
    Calls().last_made = sphere;
    return sphere;
  }
  static bool PluginInit(void**) {
    ++Calls().plugin_inits;
    return true;
  }
  static int Load(KtProcMethods* m) {
    ++Calls().loads;
    m->Init = Init;
    m->Cleanup = Cleanup;
    m->NumNodes = NumNodes;
    m->GetNode = GetNode;
    m->PluginInit = PluginInit;
    std::strcpy(m->version, KI_PLUGIN_VERSION);
    return 1;
  }
};

class ProceduralRender : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    Calls().reset();
  }

  void Scene(int threads) {
    char text[512];
    std::snprintf(text, sizeof text, R"(
options { xres 32 yres 32 AA_samples 1 threads %d bucket_size 8 camera cam
          outputs 1 1 STRING "RGBA RGBA filter capture" }
ortho_camera { name cam position 0 0 10 look_at 0 0 0 screen_window_min -4 -4 screen_window_max 4 4 }
box_filter { name filter width 1 }
)",
                  threads);
    ASSERT_TRUE(Load(text));
    AddCapture();
  }

  // A procedural expanded by the test loader, with the host box [lo, hi]^3 around `at`.
  KtNode* Procedural(const char* name, const char* data, KtPoint at = {0, 0, 0}, float half = 4) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "name", name);
    KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&TestLoader::Load));
    KiNodeSetStr(p, "data", data);
    KiNodeSetPnt(p, "min", at.x - half, at.y - half, at.z - half);
    KiNodeSetPnt(p, "max", at.x + half, at.y + half, at.z + half);
    return p;
  }

  static void Translate(KtNode* node, float x, float y, float z) {
    KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}};
    KiNodeSetMatrix(node, "matrix", m);
  }

  // The alpha of the pixel over the point (x, y).
  float AlphaAt(float x, float y) const {
    const int px = int((x + 4) / 0.25f), py = int((4 - y) / 0.25f);
    return frame_.at(px, py)[3];
  }
  float Coverage() const {
    float sum = 0;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) sum += frame_.at(x, y)[3];
    return sum * 0.0625f;
  }
};

}  // namespace kivrel::testing
