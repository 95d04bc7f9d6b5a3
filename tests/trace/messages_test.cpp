/*
 * Checks the values that shaders leave for each other on a shading context, stored by name and
 * type. Each test goes through the Ki calls with a context from the fixture. The entries lie in
 * the message bank of the record behind that context, so swapping the record's bank or changing
 * tid changes what the same calls see. A refused access shows as a false return, and a type clash
 * also as a logged line.
 */
#include "trace/messages.h"

#include <string>
#include <vector>

#include "core/mem_pool.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class MessagesTest : public ShadingTest {};

// The type the call asks for comes first, the stored one second: reading a float as an int is
// "requested type INT but message is of type FLOAT".
std::string Mismatch(const char* name, const char* requested, const char* held) {
  return "message `" + std::string(name) + "' type mismatch; requested type " + requested +
         " but message is of type " + held;
}

TEST_F(MessagesTest, ValuesComeBackByNameAndType) {
  KtShaderGlobals* sg = Context();
  float f = 0;
  EXPECT_FALSE(KiMessageGetFltFunc(sg, "foo", &f));  // never set: no message
  EXPECT_EQ(LineCount(), 0u);
  EXPECT_TRUE(KiMessageSetFltFunc(sg, "foo", 30));
  EXPECT_TRUE(KiMessageGetFltFunc(sg, "foo", &f));
  EXPECT_EQ(f, 30);
  EXPECT_TRUE(KiMessageSetFltFuncKtString(sg, KtString("foo"), 123));  // the same message
  EXPECT_TRUE(KiMessageGetFltFunc(sg, "foo", &f));
  EXPECT_EQ(f, 123);
  const char* text = "held by the setter";
  // The pointer itself is compared below, so the setter's text must outlive its readers.
  EXPECT_TRUE(KiMessageSetStrFunc(sg, "bar", text));
  const char* back = nullptr;
  EXPECT_TRUE(KiMessageGetStrFunc(sg, "bar", &back));
  EXPECT_EQ(back, text);  // by reference
  EXPECT_TRUE(KiMessageSetVecFunc(sg, "dir", {1, 2, 3}));
  KtPoint p{};
  EXPECT_FALSE(KiMessageGetPntFunc(sg, "dir", &p));  // a vector is no point
  EXPECT_EQ(Errors(Mismatch("dir", "POINT", "VECTOR")), 1);
  KtVector v{};
  EXPECT_TRUE(KiMessageGetVecFunc(sg, "dir", &v));
  EXPECT_EQ(v.z, 3);
  EXPECT_FALSE(KiMessageSetFltFunc(nullptr, "foo", 1));
}

TEST_F(MessagesTest, AnotherTypeIsRefusedAndChangesNothing) {
  KtShaderGlobals* sg = Context();
  ASSERT_TRUE(KiMessageSetFltFunc(sg, "foo", 30));
  ASSERT_TRUE(KiMessageSetStrFunc(sg, "bar", "text"));
  // The 5 shows that a refused read leaves the caller's variable alone.
  int i = 5;
  EXPECT_FALSE(KiMessageGetIntFunc(sg, "foo", &i));
  EXPECT_EQ(i, 5);
  EXPECT_EQ(Errors(Mismatch("foo", "INT", "FLOAT")), 1);
  EXPECT_FALSE(KiMessageSetStrFunc(sg, "foo", "other"));
  EXPECT_EQ(Errors(Mismatch("foo", "STRING", "FLOAT")), 1);
  EXPECT_FALSE(KiMessageSetFltFunc(sg, "bar", 1));
  // Unset checks the type too: "foo" is a float, so the read of 30 below still finds it.
  EXPECT_FALSE(KiMessageUnsetIntFunc(sg, KtString("foo")));
  float f = 0;
  EXPECT_TRUE(KiMessageGetFltFunc(sg, "foo", &f));
  EXPECT_EQ(f, 30);
}

// Names come in slot order, which lets the tests see where an entry moved.
std::vector<std::string> Names(const KtShaderGlobals* sg) {
  std::vector<std::string> names;
  KtMessageIterator* it = KiMessageIterator(sg);
  KtString name;
  int type = -1;
  while (KiMessageIteratorGetNext(it, &name, &type)) names.push_back(name.c_str());
  return names;
}

TEST_F(MessagesTest, UnsetMovesTheLastMessageIntoTheGap) {
  KtShaderGlobals* sg = Context();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(KiMessageSetIntFunc(sg, name, 1));
  EXPECT_TRUE(KiMessageUnsetIntFunc(sg, KtString("a")));
  EXPECT_EQ(Names(sg), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(KiMessageUnsetIntFunc(sg, KtString("a")));
  // "b" now sits in the last slot, so removing it moves nothing.
  EXPECT_TRUE(KiMessageUnsetIntFunc(sg, KtString("b")));
  EXPECT_EQ(Names(sg), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(KiMessageIteratorGetNext(nullptr, nullptr, nullptr));
}

TEST_F(MessagesTest, AScopeHasABankOfItsOwn) {
  KtShaderGlobals* sg = Context();
  ASSERT_TRUE(KiMessageSetIntFunc(sg, "outer", 1));
  MessageBank* outer = Record().message_bank;
  {
    // The scope gives the record an empty bank and the seed 99; its end must put both old values
    // back, which the checks after the block rely on.
    SampleScope scope(&Record(), 99);
    EXPECT_EQ(Record().sample_seed, 99u);
    int i = 0;
    EXPECT_FALSE(KiMessageGetIntFunc(sg, "outer", &i));
    ASSERT_TRUE(KiMessageSetIntFunc(sg, "inner", 2));
  }
  EXPECT_EQ(Record().message_bank, outer);
  EXPECT_EQ(Record().sample_seed, 0u);
  int i = 0;
  EXPECT_TRUE(KiMessageGetIntFunc(sg, "outer", &i));
  EXPECT_FALSE(KiMessageGetIntFunc(sg, "inner", &i));  // gone with its sample
}

TEST_F(MessagesTest, WithoutABankNothingIsKept) {
  KtShaderGlobals* sg = Context();
  sg->tid = 200;  // no such record
  EXPECT_FALSE(KiMessageSetIntFunc(sg, "x", 1));
  EXPECT_EQ(KiMessageIterator(sg), nullptr);
  sg->tid = 1;  // a record before its first render
  EXPECT_FALSE(KiMessageSetIntFunc(sg, "x", 1));
}

TEST_F(MessagesTest, AFullBankListsEverySlotInItsReport) {
  MessageBank* bank = Record().message_bank;
  KtShaderGlobals* sg = Context();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(KiMessageSetIntFunc(sg, ("m" + std::to_string(i)).c_str(), i));
  // The 64 lines take 886 characters (10 of 13, 54 of 14), so the dump fits uncut.
  char text[2048];
  MessageBankDump(bank, text, sizeof text);
  const std::string dump = text;
  EXPECT_EQ(dump.rfind("[  0] INT m0\n", 0), 0u);
  EXPECT_NE(dump.find("[ 63] INT m63\n"), std::string::npos);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 64);
  // A 65th name ends the process instead of returning false, hence the death test; the empty
  // pattern accepts any output.
  EXPECT_DEATH(KiMessageSetIntFunc(sg, "m64", 0), "");
}

}  // namespace
}  // namespace kivrel::testing
