// Procedurals expanded on many threads at once: by the first ray, each exactly once and only
// those that a ray reaches; by parallel initialisation, a scene file that many name read once.
#include <unistd.h>

#include <fstream>

#include "context/render_context.h"
#include "procedural_scene.h"

namespace kivrel::testing {
namespace {

class ProceduralThreads : public ProceduralRender {
 protected:
  void SetUp() override {
    ProceduralRender::SetUp();
    Scene(16);
  }

  // 36 procedurals naming one scene file, expanded all at once: by the parallel initialisation of
  // the nodes, or by the first rays of 16 threads. The file is read once and every other
  // procedural gets an instance of the first.
  void ExpectOneReadOfASharedFile(bool at_init) {
    KiNodeSetBool(Options(), "parallel_node_init", true);
    const std::string file = "/tmp/ki_proc_threads_" + std::to_string(getpid()) + ".ksf";
    std::ofstream(file) << "sphere { center 0 0 0 radius 0.4 }\n";
    constexpr int kGrid = 6;
    auto at = [](int i) {
      return std::pair{-3.0f + 1.2f * float(i % kGrid), -3.0f + 1.2f * float(i / kGrid)};
    };
    for (int i = 0; i < kGrid * kGrid; ++i) {
      KtNode* p = KiNode("procedural");
      KiNodeSetStr(p, "dso", file.c_str());
      KiNodeSetBool(p, "load_at_init", at_init);
      KiNodeSetPnt(p, "min", -0.5f, -0.5f, -0.5f);
      KiNodeSetPnt(p, "max", 0.5f, 0.5f, 0.5f);
      Translate(p, at(i).first, at(i).second, 0);
    }
    ASSERT_EQ(Render(), KI_SUCCESS);
    unlink(file.c_str());
    for (int i = 0; i < kGrid * kGrid; ++i) EXPECT_EQ(AlphaAt(at(i).first, at(i).second), 1.0f) << i;
    const RenderContext* context = TheRenderContext();
    EXPECT_EQ(context->ksf_references[int(KsfReference::kLoaded)].load(), 1u);
    EXPECT_EQ(context->ksf_references[int(KsfReference::kReused)].load(), uint32_t(kGrid * kGrid - 1));
  }
};

TEST_F(ProceduralThreads, OnlyAProceduralInViewIsExpandedAndOnlyOnce) {
  Procedural("seen", "0 0 0 3", {0, 0, 0}, 3);
  Procedural("unseen", "20 0 0 1", {20, 0, 0}, 1);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(0, 0), 1.0f);
  EXPECT_EQ(Calls().initsOf("seen"), 1);
  EXPECT_EQ(Calls().initsOf("unseen"), 0);
  EXPECT_EQ(Calls().loads, 1);
  EXPECT_EQ(Calls().plugin_inits, 1);
}

TEST_F(ProceduralThreads, ManyProceduralsNamingOneSceneFileReadItOnceAtInitialisation) {
  ExpectOneReadOfASharedFile(true);
}

TEST_F(ProceduralThreads, ManyProceduralsNamingOneSceneFileReadItOnceAtTheFirstRays) {
  ExpectOneReadOfASharedFile(false);
}

}  // namespace
}  // namespace kivrel::testing
