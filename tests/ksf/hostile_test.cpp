// Damaged and hostile scene files: every load returns, without a crash or a hang, and the
// parser finds its feet again at the next block.
#include "ksf/every_kind_scene.h"

namespace kivrel::testing {
namespace {

class HostileTest : public KsfSceneTest {
 protected:
  // Loads every prefix of the text from one scratch file. The session is renewed now and
  // then, so that the nodes and the references waiting for them stay few.
  void LoadEveryPrefix(const std::string& text) {
    const std::string path = dir_.path("prefix.ksf");
    for (size_t n = 0; n <= text.size(); ++n) {
      if (n % 256 == 0) NewSession();
      dir_.write("prefix.ksf", text.substr(0, n));
      const int result = Load(path);
      ASSERT_TRUE(result == 0 || result == -1) << n;
      Forget();
    }
  }
};

// Blocks that the parser skips or reads raw, and strings that end badly.
const char kSkippedAndRaw[] =
    "no_such_type\n{\n x \"}\" 1 2\n}\n"
    "{\n orphan 1\n}\n"
    "override\n{\n later s \"a } in a value\"\n first\n}\n"
    "values_slots\n{\n name tail\n s \"\"\n f 0.5\n s \"\xFF\\\"\n s \"ends in a backslash\\";

TEST_F(HostileTest, EveryPrefixOfTheSceneReturns) {
  const std::string scene = WriteEveryKind();
  LoadEveryPrefix(ReadText(scene));
  LoadEveryPrefix(kSkippedAndRaw);
  // The writer's base85 form: truncation inside an encoded block.
  NewSession();
  ASSERT_EQ(Load(scene), 0);
  const std::string binary = dir_.path("binary.ksf");
  ASSERT_EQ(KiKSFWrite(binary.c_str(), KI_NODE_ALL, false, true), 0);
  const std::string text = ReadText(binary);
  ASSERT_NE(text.find("b85"), std::string::npos);
  LoadEveryPrefix(text);
}

TEST_F(HostileTest, BadArrayValuesAreRefusedAndTheNextBlockRead) {
  std::string deep = " mats 1 1 ARRAY";
  for (int i = 0; i < 200; ++i) deep += " 1 1 ARRAY";
  const char* kValues[] = {
      " nodes 2 1 b85NODE zzzz",
      " nodes 2 1 b64NODE AAAAAAAAAAAAAAAAAAAAAA==",
      " declare texts constant ARRAY STRING\n texts 2 1 b85STRING zzzz",
      " a 4000000000 2 FLOAT 1 2 3",
      " a 2 300 FLOAT 1 2 3 4 5 6",
      " a 2 1 b85POINT",
      " declare ids constant ARRAY UINT\n ids 9 1 b85UINT",
      " declare ids constant ARRAY UINT\n ids 9 1 b85UINT a$$$$$",
      " declare ids constant ARRAY INT\n ids 9 1 b85INT @zzzzzzzzz",
      " declare nest constant ARRAY ARRAY\n nest 5",
      deep.c_str(),
  };
  for (const char* value : kValues) {
    NewSession();
    const std::string path = dir_.write("bad.ksf", std::string("values_slots\n{\n name x\n") + value +
                                                       "\n}\nvalues_slots\n{\n name after\n f 0.5\n}\n");
    ASSERT_EQ(Load(path), 0) << value;
    KtNode* after = KiNodeLookUpByName("after");
    ASSERT_NE(after, nullptr) << value << "\n" << Problems();
    EXPECT_EQ(KiNodeGetFlt(after, "f"), 0.5f) << value;
  }
}

TEST_F(HostileTest, EncodedPointersAreRefused) {
  ASSERT_EQ(Load(dir_.write("nodes.ksf", "values_slots\n{\n name x\n nodes 2 1 b85NODE zzzz\n}\n")), 0);
  EXPECT_EQ(Errors("[ksf] line 4: x.nodes: array type 12 not yet supported"), 1) << Problems();
  // What is set holds no pointer made of the encoded bytes.
  const KtArray* nodes = KiNodeGetArray(KiNodeLookUpByName("x"), "nodes");
  ASSERT_NE(nodes, nullptr);
  for (uint32_t i = 0; nodes->data && i < nodes->nelements; ++i)
    EXPECT_EQ(static_cast<KtNode* const*>(nodes->data)[i], nullptr) << i;
}

TEST_F(HostileTest, IncludeCyclesEnd) {
  const std::string a = dir_.path("a.ksf"), b = dir_.path("b.ksf");
  dir_.write("a.ksf", "values_slots\n{\n}\ninclude \"" + b + "\"\n");
  dir_.write("b.ksf", "include \"" + a + "\"\n");
  EXPECT_EQ(Load(a), -1);
  const std::string self = dir_.writeGzip("self.ksf.gz", "include \"" + dir_.path("self.ksf") + "\"\n");
  EXPECT_EQ(Load(self), -1);
}

}  // namespace
}  // namespace kivrel::testing
