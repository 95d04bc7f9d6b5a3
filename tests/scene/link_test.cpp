// Links between node parameters and outputs: selectors, modes, refusals, cycles and copies.
#include "scene/link.h"

#include <gtest/gtest.h>

#include <string>

#include "scene/log_capture.h"
#include "scene/scene_calls.h"

namespace kivrel {
namespace {

using testing::InstallTestTypes;

// Gives each test two fresh nodes of the same type: target receives the links and source feeds
// them. The fixture does not destroy them itself; the base class ends the session in TearDown.
class LinkTest : public testing::LoggedTest {
 protected:
  // The base SetUp opens the session, so it runs before any type is installed or node made. Forget
  // comes last, so a test counts only the messages it causes itself.
  void SetUp() override {
    LoggedTest::SetUp();
    InstallTestTypes();
    target = KiNode("test_shader");
    source = KiNode("test_shader");
    ASSERT_NE(target, nullptr);
    ASSERT_NE(source, nullptr);
    Forget();
  }

  // KiNodeLink takes the source first and the receiving node last. Returning the node or null lets
  // a test use the result as a condition.
  KtNode* Link(const char* input) { return KiNodeLink(source, input, target) ? source : nullptr; }
  KtNode* GetLink(const char* input, int* comp = nullptr) { return KiNodeGetLink(target, input, comp); }

  KtNode* target = nullptr;
  KtNode* source = nullptr;
};

// A parameter is linked either as a whole or by components, never both: the newer form drops the
// older one.
TEST_F(LinkTest, ComponentLinkReplacesTheWholeLink) {
  ASSERT_TRUE(Link("Kd_color"));
  // The 7 is a marker that shows the call writes comp. The -1 it writes means the whole output is
  // linked, with no component picked.
  int comp = 7;
  EXPECT_EQ(GetLink("Kd_color", &comp), source);
  EXPECT_EQ(comp, -1);
  EXPECT_TRUE(KiNodeIsLinked(target, "Kd_color"));
  EXPECT_FALSE(KiNodeIsLinked(target, "Kd_color.g"));
  EXPECT_EQ(GetLink("Kd_color.g"), nullptr);

  ASSERT_TRUE(Link("Kd_color.g"));
  // KiNodeGetLink answers for exactly the input named, while KiNodeIsLinked on the bare name is
  // also true when just a component is linked. Code that asks for the bare name alone would miss
  // component links.
  EXPECT_EQ(GetLink("Kd_color"), nullptr);
  EXPECT_EQ(GetLink("Kd_color.g"), source);
  EXPECT_EQ(GetLink("Kd_color.r"), nullptr);
  EXPECT_TRUE(KiNodeIsLinked(target, "Kd_color"));
  EXPECT_TRUE(KiNodeIsLinked(target, "Kd_color.g"));
  EXPECT_FALSE(KiNodeIsLinked(target, "Kd_color.r"));

  // Components coexist, and a whole link replaces them all.
  ASSERT_TRUE(Link("Kd_color.b"));
  EXPECT_EQ(GetLink("Kd_color.g"), source);
  ASSERT_TRUE(Link("Kd_color"));
  EXPECT_EQ(GetLink("Kd_color.b"), nullptr);
  EXPECT_EQ(GetLink("Kd_color"), source);
}

TEST_F(LinkTest, GetLinkReturnsTheSourceComponent) {
  KtNode* vec = KiNode("test_vector_shader");
  const struct {
    KtNode* src;
    const char* output;
    const char* input;
    int comp;
  } kCases[] = {
      {source, "r", "Kd_color.b", 0}, {source, "b", "Kd", 2},       {source, "", "Kd_color", -1},
      {vec, "z", "Kd_color.r", 2},    {vec, "y", "direction.x", 1}, {source, nullptr, "direction", -1},
  };
  // The cases share one target, and a later link may replace an earlier one, as Kd_color does with
  // Kd_color.b. Each is therefore checked right after it is made.
  for (const auto& c : kCases) {
    ASSERT_TRUE(KiNodeLinkOutput(c.src, c.output, target, c.input)) << c.input;
    int comp = 9;
    EXPECT_EQ(GetLink(c.input, &comp), c.src) << c.input;
    EXPECT_EQ(comp, c.comp) << c.input;
  }
}

TEST_F(LinkTest, RefusedLinksWarnAndKeepTheLinks) {
  // This link stays in place through all the refusals below, so a refused call that cleared or
  // replaced it would show.
  ASSERT_TRUE(Link("Kd"));
  auto not_recognized = [](const std::string& input) {
    return "linking \"test_shader()\" to \"test_shader(" + input + ")\": target parameter \"" + input +
           "\" not recognized";
  };
  // Component letters depend on the parameter's type and are case sensitive: a colour takes
  // neither x nor R, and a vector takes no a. The output is checked the same way, so x is wrong on
  // a shader that yields RGB. A picked component changes the source type in the message from RGB
  // to FLOAT.
  const struct {
    const char* output;
    const char* input;
    std::string warning;
  } kCases[] = {
      {"", "Kd_color.x", not_recognized("Kd_color.x")},
      {"", "Kd_color.h", not_recognized("Kd_color.h")},
      {"", "Kd_color.R", not_recognized("Kd_color.R")},
      {"", "direction.a", not_recognized("direction.a")},
      {"", "doesnt_exist", not_recognized("doesnt_exist")},
      {"", "Kd[0]", "cannot select an element of a non-array parameter (\"Kd\")"},
      {"x", "Kd", "wrong output specification for link source: \"test_shader(x)\""},
      {"h", "Kd", "wrong output specification for link source: \"test_shader(h)\""},
      {"", "rotate",
       "unable to connect test_shader() to test_shader(rotate) - types are not compatible (RGB to ARRAY)"},
      {"r", "rotate",
       "unable to connect test_shader(r) to test_shader(rotate) - types are not compatible (FLOAT to "
       "ARRAY)"},
      {"", "filename",
       "unable to connect test_shader() to test_shader(filename) - types are not compatible (RGB to "
       "STRING)"},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_FALSE(KiNodeLinkOutput(source, c.output, target, c.input)) << c.input;
    EXPECT_EQ(Warnings(c.warning), 1) << c.warning;
    EXPECT_EQ(GetLink("Kd"), source) << c.input;
  }
  Forget();
  EXPECT_FALSE(KiNodeLink(nullptr, "Kd", target));
  EXPECT_EQ(
      Warnings("cannot link a NULL node into test_shader(Kd); if you are trying to remove an existing link, "
               "use KiNodeUnlink() instead"),
      1);
  EXPECT_FALSE(KiNodeLink(source, "Kd", nullptr));
  EXPECT_FALSE(KiNodeLink(nullptr, "Kd", nullptr));
  // Both calls above have a NULL target, but this text, which also names the source as NULL, is
  // expected just once.
  EXPECT_EQ(Warnings("cannot link node NULL into a NULL node"), 1);
  EXPECT_EQ(GetLink("Kd"), source);
}

// The search for a cycle follows links on whole parameters and array elements as well as
// before-nodes, over any of the chain lengths built here.
TEST_F(LinkTest, NoNodeMayDependOnItself) {
  const std::string kCycle = "cannot recursively link node test_shader to itself";
  EXPECT_FALSE(KiNodeLink(target, "Kd", target));
  EXPECT_FALSE(KiNodeLink(target, "@before", target));

  KtNode* a = KiNode("test_shader");
  KtNode* b = KiNode("test_shader");
  KtNode* c = KiNode("test_shader");
  ASSERT_TRUE(KiNodeLink(b, "Kd", a));
  EXPECT_FALSE(KiNodeLink(a, "Kd_color.r", b));  // two nodes
  // Now a depends on b and b on c, so feeding a into c by either route would close a loop of
  // three.
  ASSERT_TRUE(KiNodeLink(c, "rotate[2]", b));
  EXPECT_FALSE(KiNodeLink(a, "Kd", c));  // three, through an element link
  EXPECT_FALSE(KiNodeLink(a, "@before", c));
  ASSERT_TRUE(KiNodeLink(a, "@before", target));
  // target reaches c by way of a and b, its first step being the before-node, so c may not take
  // target.
  EXPECT_FALSE(KiNodeLink(target, "@before", c));  // through a before-node
  // Six calls were refused: two on target itself, one on b and three on c.
  EXPECT_EQ(Warnings(kCycle), 6);
  // A refused link must leave nothing behind on the node that would have received it.
  EXPECT_EQ(KiNodeGetLink(b, "Kd_color.r"), nullptr);
  EXPECT_EQ(KiNodeGetLink(c, "Kd"), nullptr);
  EXPECT_EQ(KiNodeGetLink(c, "@before"), nullptr);

  // The same nodes may still be linked in the other direction or side by side.
  EXPECT_TRUE(KiNodeLink(c, "Kd", a));
  // target already reaches c through a. A second path to the same source is no cycle.
  EXPECT_TRUE(KiNodeLink(c, "Kd", target));
}

// The metadata sits on the parameter and governs its components too. It is consulted when linking,
// so a link made before the change survives it.
TEST_F(LinkTest, LinkableIsReadWhenTheLinkIsMade) {
  ASSERT_TRUE(Link("Kd_color"));
  testing::SetParamMetaBool(target, "Kd_color", "linkable", false);
  for (const char* input : {"Kd_color", "Kd_color.r"}) {
    Forget();
    EXPECT_FALSE(Link(input)) << input;
    EXPECT_EQ(Warnings("test_shader(" + std::string(input) +
                       "): trying to link to a parameter declared as "
                       "non-linkable"),
              1);
  }
  EXPECT_EQ(GetLink("Kd_color"), source);
  EXPECT_TRUE(Link("Kd"));
  testing::SetParamMetaBool(target, "Kd_color", "linkable", true);
  EXPECT_TRUE(Link("Kd_color.r"));
}

TEST_F(LinkTest, ElementLinks) {
  ASSERT_TRUE(KiNodeLinkOutput(source, "g", target, "rotate[1]"));
  EXPECT_FALSE(Link("inputs[0]"));    // a colour is no NODE
  EXPECT_FALSE(Link("rotate[1].x"));  // a FLOAT element has no components
  int comp = -5;
  EXPECT_EQ(GetLink("rotate[1]", &comp), source);
  // This 1 is the source component g. The element index happens to be 1 as well.
  EXPECT_EQ(comp, 1);
  EXPECT_EQ(GetLink("rotate[0]"), nullptr);
  EXPECT_EQ(GetLink("rotate"), nullptr);
  // As with components, the bare array name counts as linked when one element is, though asking
  // for its link gives null.
  EXPECT_TRUE(KiNodeIsLinked(target, "rotate"));
  EXPECT_FALSE(KiNodeIsLinked(target, "rotate[0]"));

  ASSERT_TRUE(KiNodeUnlink(target, "rotate[1]"));
  EXPECT_FALSE(KiNodeIsLinked(target, "rotate"));
  EXPECT_FALSE(KiNodeUnlink(target, "rotate[2]"));  // never linked
  ASSERT_TRUE(Link("rotate[2]"));
  // Unlinking the bare name removes the element links under it.
  ASSERT_TRUE(KiNodeUnlink(target, "rotate"));
  EXPECT_EQ(GetLink("rotate[2]"), nullptr);
  EXPECT_FALSE(KiNodeIsLinked(target, "rotate"));
}

TEST_F(LinkTest, Unlink) {
  // Nothing to remove still counts as success here, unlike unlinking an element that was never
  // linked, which returns false.
  EXPECT_TRUE(KiNodeUnlink(target, "Kd"));  // a node without links
  ASSERT_TRUE(Link("Kd_color"));
  // The name replaces the type name in the messages expected below.
  KiNodeSetStr(target, "name", "lnk_target");
  Forget();
  // One component cannot be cut out of a whole link. The call fails and the whole link stays.
  EXPECT_FALSE(KiNodeUnlink(target, "Kd_color.r"));
  EXPECT_EQ(Warnings("cannot unlink \"lnk_target.Kd_color.r\" as the attribute was not separately linked"),
            1);
  EXPECT_EQ(GetLink("Kd_color"), source);
  EXPECT_TRUE(KiNodeUnlink(target, "Kd_color"));
  EXPECT_FALSE(KiNodeIsLinked(target, "Kd_color"));

  ASSERT_TRUE(Link("Kd_color.r"));
  ASSERT_TRUE(Link("Kd_color.g"));
  // Removing one component leaves the others linked, while the bare name below removes what is
  // left.
  EXPECT_TRUE(KiNodeUnlink(target, "Kd_color.r"));
  EXPECT_EQ(GetLink("Kd_color.g"), source);
  EXPECT_TRUE(KiNodeUnlink(target, "Kd_color"));
  EXPECT_EQ(GetLink("Kd_color.g"), nullptr);
  EXPECT_FALSE(KiNodeIsLinked(target, "Kd_color"));

  Forget();
  EXPECT_FALSE(KiNodeUnlink(target, "doesnt_exist"));
  EXPECT_FALSE(KiNodeUnlink(nullptr, "Kd_color"));
  // A null parameter name is printed as an empty string when the node is null too. With a valid
  // node it has a warning of its own.
  EXPECT_FALSE(KiNodeUnlink(nullptr, nullptr));
  EXPECT_FALSE(KiNodeUnlink(target, nullptr));
  EXPECT_EQ(Warnings("unlinking from \"lnk_target\": input specification \"doesnt_exist\" not recognized"),
            1);
  EXPECT_EQ(Warnings("cannot unlink parameter \"Kd_color\" from a NULL node"), 1);
  EXPECT_EQ(Warnings("cannot unlink parameter \"\" from a NULL node"), 1);
  EXPECT_EQ(Warnings("cannot unlink an undefined parameter from node \"lnk_target\""), 1);
  EXPECT_FALSE(KiNodeIsLinked(target, ""));
  EXPECT_EQ(KiNodeGetLink(nullptr, "Kd"), nullptr);
  EXPECT_EQ(Warnings("cannot get link for parameter \"Kd\" from a NULL node"), 1);
}

TEST_F(LinkTest, BeforeNodeIsForShadersOnly) {
  EXPECT_EQ(GetLink("@before"), nullptr);
  ASSERT_TRUE(Link("@before"));
  EXPECT_EQ(GetLink("@before"), source);
  EXPECT_TRUE(KiNodeIsLinked(target, "@before"));
  EXPECT_TRUE(KiNodeUnlink(target, "@before"));
  EXPECT_EQ(GetLink("@before"), nullptr);

  // Any other kind keeps the field for the node it is an instance of.
  KtNode* filter = KiNode("test_filter");
  ASSERT_NE(filter, nullptr);
  EXPECT_FALSE(KiNodeLink(source, "@before", filter));
  EXPECT_EQ(filter->instance_source, 0u);
  // The field is set by hand to show that the @before calls on a filter neither report it nor
  // clear it, even though the unlink returns true.
  filter->instance_source = reinterpret_cast<uintptr_t>(source);
  EXPECT_EQ(KiNodeGetLink(filter, "@before"), nullptr);
  EXPECT_FALSE(KiNodeIsLinked(filter, "@before"));
  EXPECT_TRUE(KiNodeUnlink(filter, "@before"));
  EXPECT_EQ(filter->instance_source, reinterpret_cast<uintptr_t>(source));
  // The field goes back to 0 so that the session ends with the node as it was made.
  filter->instance_source = 0;
}

// A link changes what the parameter evaluates to, not its value: it flags the parameter
// modified but not set, and never asks for a colour conversion of the stored value.
TEST_F(LinkTest, LinkFlagsTheParameterModifiedOnly) {
  const KtNodeEntry* entry = NodeEntryAt(target->entry_index);
  const KtParamEntry* kd_color = NodeEntryFindParam(entry, KtString("Kd_color"));
  ASSERT_NE(kd_color, nullptr);
  // There is one flag slot per parameter and one more at index nparams, which is flagged along
  // with the parameter. Hence the loop runs up to and including nparams.
  for (uint32_t i = 0; i <= entry->nparams; ++i) target->param_flags[i] = 0;
  ASSERT_TRUE(Link("Kd_color.g"));
  // Equality, not a bit test, so that any other flag set by the link fails here.
  EXPECT_EQ(target->param_flags[kd_color->index], kParamModified);
  EXPECT_EQ(target->param_flags[entry->nparams], kParamModified);
  // Cleared again so that the flag seen after the unlink can only come from the unlink.
  target->param_flags[kd_color->index] = 0;
  ASSERT_TRUE(KiNodeUnlink(target, "Kd_color"));
  EXPECT_EQ(target->param_flags[kd_color->index], kParamModified);
}

TEST_F(LinkTest, CopiedLinksAreTheCopysOwn) {
  ASSERT_TRUE(Link("Kd_color.r"));
  ASSERT_TRUE(KiNodeLinkOutput(source, "b", target, "rotate[2]"));
  KtNode* copy = KiNodeClone(target);
  ASSERT_NE(copy, nullptr);
  // The original goes before the copy is examined, so links that the copy merely shared would be
  // gone with it.
  ASSERT_TRUE(KiNodeDestroy(target));
  target = nullptr;
  int comp = -1;
  EXPECT_EQ(KiNodeGetLink(copy, "rotate[2]", &comp), source);
  EXPECT_EQ(comp, 2);
  EXPECT_EQ(KiNodeGetLink(copy, "Kd_color.r"), source);
  EXPECT_TRUE(KiNodeUnlink(copy, "rotate"));
  EXPECT_FALSE(KiNodeIsLinked(copy, "rotate"));
}

// A node that changes its type in place keeps only the links of the parameters that every
// type of its kind has.
TEST_F(LinkTest, RelaidLinksKeepOnlyTheCommonParameters) {
  ASSERT_TRUE(Link("Kd"));
  ASSERT_TRUE(Link("rotate[1]"));
  const KtNodeEntry* from = NodeEntryAt(target->entry_index);
  const KtNodeEntry* to = NodeEntryAt(source->entry_index);
  // Both entries are the same type here, yet Kd and rotate lose their links. What counts is
  // whether the parameter is common to the whole kind, not whether both types have it.
  ASSERT_TRUE(NodeRelayLinks(target, from, to));
  EXPECT_EQ(GetLink("Kd"), nullptr);
  EXPECT_FALSE(KiNodeIsLinked(target, "rotate"));
  // The node must still accept new links after its old ones were relaid.
  EXPECT_TRUE(Link("Kd_color"));
}

// An index or component of -1 means none was given. Empty brackets mean element 0, a negative
// index becomes -1 and a plus sign is accepted. The name is filled even when no parameter is
// found: rotate[1].x still gives rotate and 1, while a. and .x are kept whole as names.
TEST_F(LinkTest, SelectorsNameAParameterAnElementAndAComponent) {
  const KtNodeEntry* entry = NodeEntryAt(target->entry_index);
  const struct {
    const char* text;
    const char* name;
    int index;
    int component;
    bool found;
  } kCases[] = {
      {"Kd_color", "Kd_color", -1, -1, true},
      {"Kd_color.b", "Kd_color", -1, 2, true},
      {"direction.z", "direction", -1, 2, true},
      {"rotate[12]", "rotate", 12, -1, true},
      {"rotate[]", "rotate", 0, -1, true},
      {"rotate[-2]", "rotate", -1, -1, true},
      {"rotate[+7]", "rotate", 7, -1, true},
      {"rotate[1].x", "rotate", 1, -1, false},
      {"Kd.r", "Kd", -1, -1, false},
      {"a.", "a.", -1, -1, false},
      {".x", ".x", -1, -1, false},
  };
  for (const auto& c : kCases) {
    KtString name;
    // Both start at 5, a value no case expects, so an output left unwritten would show.
    int component = 5, index = 5;
    const KtParamEntry* param = ParseParamSelector(entry, c.text, &name, &component, &index);
    EXPECT_EQ(param != nullptr, c.found) << c.text;
    EXPECT_STREQ(name.c_str(), c.name) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
    // On failure just the name and index are checked; the component is compared when a parameter
    // was found.
    if (param) {
      EXPECT_EQ(component, c.component) << c.text;
    }
  }
}

}  // namespace
}  // namespace kivrel
