// Node types: installation with the common parameters of each kind, the refusals, stable
// entry addresses, lookup through the hash and by scan, and uninstallation.
#include <gtest/gtest.h>

#include <string>

#include "core/list.h"
#include "log_capture.h"
#include "node_types.h"
#include "scene/param_decl.h"

namespace kivrel::testing {
namespace {

// Installs small node types from parameter callbacks and reads back the resulting entries, to pin
// down parameter counts, order, offsets, struct sizes and lookup. A callback fills the parameter
// list and may add metadata; KiNodeEntryInstall merges in the parameters common to the kind, and
// KiNodeEntryLookUp then gives the entry, or null after a refusal. Refusals are also checked
// through the captured messages, and Forget clears those where a test needs a count for one
// installation alone. Installed types stay in the session's table, so a type name can be used
// again only after it is uninstalled.
class NodeEntryTest : public LoggedTest {};

// Ten or eleven parameters, so that both lookup paths answer the same questions.
template <int kCount>
void Numbered(KtList* params, KtMetaDataStore* mds) {
  // The offset -1 leaves the placement to the installer. Each default equals the parameter's
  // index, so p3 holds 3.
  for (int i = 0; i < kCount; ++i) KiNodeParamInt(params, -1, ("p" + std::to_string(i)).c_str(), i);
  KtParamValue old;
  // p0 gets a second name through its synonym metadata, so a lookup of old_p0 must lead to the
  // same entry as p0.
  old.STR = KtString("old_p0");
  MetaDataStoreSet(mds, KtString("p0"), ks::_synonym, KI_TYPE_STRING, &old);
}

TEST_F(NodeEntryTest, KindsGetTheirCommonParametersAndNameLast) {
  const struct {
    int type;
    const char* name;
    const KtNodeMethods* methods;
    // The expected total includes the name that the installer adds: a shader that declares nothing
    // has 1, and a shape has 18 common parameters plus name, which makes 19.
    int params;
  } kCases[] = {
      {KI_NODE_SHADER, "t_shader", MethodsOf<NoParams>(), 1},
      {KI_NODE_SHAPE, "t_shape", MethodsOf<SizeOnly<sizeof(KtShapeValueHead)>>(), 19},
      {KI_NODE_LIGHT, "t_light", MethodsOf<SizeOnly<sizeof(KtLightValueHead)>>(), 23},
      {KI_NODE_CAMERA, "t_camera", MethodsOf<NoParams>(), 19},
      {KI_NODE_FILTER, "t_filter", MethodsOf<NoParams>(), 1},
  };
  for (const auto& c : kCases) {
    KiNodeEntryInstall(c.type, KI_TYPE_NONE, c.name, nullptr, c.methods, nullptr);
    const KtNodeEntry* e = KiNodeEntryLookUp(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(KiNodeEntryGetNumParams(e), c.params) << c.name;
    // m_poffset2 is the index of name, which comes last: with 19 parameters it is 18.
    EXPECT_EQ(e->m_poffset2 + 1, c.params) << c.name;
    EXPECT_EQ(e->params[e->m_poffset2].name, ks::name) << c.name;
    // None of these types declares a parameter of its own, so nothing comes before the common
    // block.
    EXPECT_EQ(e->m_poffset1, 0) << c.name;
  }
  EXPECT_EQ(KiNodeEntryLookUp("t_camera")->struct_size, 0u);  // cameras keep slots
  const KtNodeEntry* light = KiNodeEntryLookUp("t_light");
  EXPECT_EQ(NodeEntryFindParam(light, KtString("bounces")),
            NodeEntryFindParam(light, KtString("max_bounces")));
  // A common parameter must sit exactly at its field's offset, because other code reads the same
  // bytes through KtLightValueHead.
  EXPECT_EQ(NodeEntryFindParam(light, KtString("color"))->offset, int(offsetof(KtLightValueHead, color)));
}

TEST_F(NodeEntryTest, RefusedTypesLeaveTheTableAsItWas) {
  // The session has installed its built-in types already, so the test compares with this count and
  // not with zero.
  const uint32_t before = CountNodeEntries();
  const auto* methods = MethodsOf<NoParams>();
  // The first name has 26 letters and 7 digits, 33 characters, one over the limit. The others
  // break the character rules: a leading digit, a hyphen, and no character at all.
  const struct {
    int type;
    const char* name;
    const char* message;
  } kCases[] = {
      {KI_NODE_SHADER, "abcdefghijklmnopqrstuvwxyz0123456", "node name is bigger than 32 characters: \"%s\""},
      {KI_NODE_SHADER, "9_lambert", "node name contains invalid characters: \"%s\""},
      {KI_NODE_SHADER, "lambert-9", "node name contains invalid characters: \"%s\""},
      {KI_NODE_SHADER, "", "node name contains invalid characters: \"%s\""},
  };
  for (const auto& c : kCases) {
    // Without this, messages from earlier cases would still be counted below.
    Forget();
    KiNodeEntryInstall(c.type, KI_TYPE_NONE, c.name, nullptr, methods, nullptr);
    char text[256];
    // The message doubles as a format string, so the name lands between the quotes just as in the
    // log; for the empty name the quotes stay empty.
    snprintf(text, sizeof text, c.message, c.name);
    EXPECT_EQ(Errors(text), 1) << c.name;
    EXPECT_EQ(CountNodeEntries(), before) << c.name;
  }
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "abcdefghijklmnopqrstuvwxyz012345", nullptr, methods,
                     nullptr);
  EXPECT_EQ(CountNodeEntries(), before + 1);  // 32 characters are fine
  // The session already has a type called flat. A second installation is refused with a warning,
  // not an error, and the count at the end covers this call as well as the one with null methods.
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "flat", nullptr, methods, nullptr);
  EXPECT_EQ(Warnings("node \"flat\" is already installed"), 1);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "null_methods", nullptr, nullptr, nullptr);
  EXPECT_EQ(CountNodeEntries(), before + 1);
}

// Two parameters of its own, placed nowhere in particular, and no size.
void TwoUnsized(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "gain", 2);
  KiNodeParamRGB(params, -1, "tint", 0.25f, 0.5f, 0.75f);
}

// A light or shape type without "_struct_size" installs with its kind's common parameters, and
// a node's values begin with the record that the renderer reads there; its own parameters come
// after, each in a slot of 16 bytes.
TEST_F(NodeEntryTest, UnsizedLightAndShapeTypesGetTheLayoutTheRendererReads) {
  const struct {
    int type;
    const char* name;
    int params;
    // The least number of bytes that the values must have, so that reading them as the kind's
    // common record stays inside the allocation.
    size_t head;
  } kCases[] = {
      {KI_NODE_SHAPE, "unsized_shape", 19, sizeof(KtShapeValueHead)},
      {KI_NODE_LIGHT, "unsized_light", 23, size_t(kLightHeadSize)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The line count below must cover this one installation, so what the previous round logged has
    // to go.
    Forget();
    KiNodeEntryInstall(c.type, KI_TYPE_NONE, c.name, nullptr, MethodsOf<NoParams>(), nullptr);
    const KtNodeEntry* bare = KiNodeEntryLookUp(c.name);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(KiNodeEntryGetNumParams(bare), c.params);
    EXPECT_GE(bare->struct_size, c.head);
    EXPECT_EQ(LineCount(), 0u) << "installed without a word";

    // The bare type is still installed, and a name in use is refused, so the second type needs a
    // name of its own.
    const std::string two = std::string(c.name) + "_two";
    KiNodeEntryInstall(c.type, KI_TYPE_NONE, two.c_str(), nullptr, MethodsOf<TwoUnsized>(), nullptr);
    const KtNodeEntry* e = KiNodeEntryLookUp(two.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(KiNodeEntryGetNumParams(e), c.params + 2);
    const int gain = NodeEntryFindParam(e, KtString("gain"))->offset,
              tint = NodeEntryFindParam(e, KtString("tint"))->offset;
    // The type's own values must not overlap the common record. If gain sits at g, tint sits at g
    // + 16 and its 12 bytes end at g + 28, which struct_size must cover.
    EXPECT_GE(gain, int(c.head));
    EXPECT_EQ(tint, gain + 16);
    EXPECT_LE(size_t(tint) + sizeof(KtRGB), e->struct_size);

    // Creating the node writes the defaults to the offsets just checked; reading them back shows
    // that both sides agree on the layout.
    KtNode* node = KiNode(two.c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(KiNodeGetFlt(node, "gain"), 2);
    EXPECT_EQ(KiNodeGetRGB(node, "tint").b, 0.75f);
    KiNodeSetStr(node, "name", c.name);
    // name comes last in the parameter list but first in memory, so the values pointer itself can
    // be read as a KtString.
    EXPECT_STREQ(static_cast<const KtString*>(node->values)->c_str(), c.name)
        << "the record starts with the name";
    if (c.type == KI_NODE_SHAPE) {
      // The value goes in by parameter name and is read back through the struct, which ties the
      // parameter's offset to the field.
      KiNodeSetByte(node, "visibility", 6);
      KiNodeSetFlt(node, "ray_bias", 0.5f);
      const auto* head = static_cast<const KtShapeValueHead*>(node->values);
      EXPECT_EQ(head->visibility, 6);
      EXPECT_EQ(head->ray_bias, 0.5f);
    } else {
      KiNodeSetFlt(node, "intensity", 3);
      EXPECT_EQ(static_cast<const KtLightValueHead*>(node->values)->intensity, 3.0f);
      EXPECT_TRUE(e->light_head);
    }
  }
}

// A value placed past the end of the structure would have node creation write outside it.
void OffsetPastEnd(KtList* params, KtMetaDataStore* mds) {
  // The structure has 16 bytes and both parameters start at offset 8: the float ends at 12 and
  // fits, while the colour ends at 20 and does not.
  SetEntryInt(mds, "_struct_size", 16);
  KiNodeParamFlt(params, 8, "fits", 0);
  KiNodeParamRGB(params, 8, "too_far", 0, 0, 0);
}
// A type's own "name" would leave the installer's out of place.
void OwnName(KtList* params, KtMetaDataStore*) {
  // The installer drops this entry along with its default "mine" and moves the parameter after it
  // down to index 0.
  KiNodeParamStr(params, -1, "name", "mine");
  KiNodeParamFlt(params, -1, "after", 1);
}

TEST_F(NodeEntryTest, BadOffsetsRefuseAndNameIsAlwaysTheInstallersLast) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "bad_offsets", nullptr, MethodsOf<OffsetPastEnd>(),
                     nullptr);
  // One bad parameter refuses the whole type, although the parameter before it was fine.
  EXPECT_EQ(KiNodeEntryLookUp("bad_offsets"), nullptr);
  EXPECT_EQ(
      Errors("node type bad_offsets varoffset for param too_far is outside struct size (offset=8, param "
             "size=12, struct size=16)"),
      1);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "own_name", nullptr, MethodsOf<OwnName>(), nullptr);
  const KtNodeEntry* e = KiNodeEntryLookUp("own_name");
  ASSERT_NE(e, nullptr);
  // What remains is after at index 0 and the installer's name at index 1, whose default is empty.
  EXPECT_EQ(e->nparams, 2u);
  EXPECT_EQ(e->m_poffset2, 1);
  EXPECT_STREQ(KiParamGetDefault(&e->params[1])->STR.c_str(), "");
  EXPECT_EQ(e->params[0].index, 0);
}

TEST_F(NodeEntryTest, EntriesKeepTheirAddressesAndFreedSlotsAreReused) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "first", "/plug/first.so", MethodsOf<Numbered<3>>(), "1.0");
  const KtNodeEntry* first = KiNodeEntryLookUp("first");
  // Enough installations to make a table that moved its entries on growth show itself: the pointer
  // taken before must still be the one that lookup returns.
  for (int i = 0; i < 200; ++i)
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, ("more_" + std::to_string(i)).c_str(), nullptr,
                       MethodsOf<NoParams>(), nullptr);
  EXPECT_EQ(KiNodeEntryLookUp("first"), first);
  EXPECT_STREQ(KiNodeEntryGetName(first), "first");
  EXPECT_STREQ(KiNodeEntryGetFilename(first), "/plug/first.so");
  EXPECT_STREQ(KiNodeEntryGetVersion(first), "1.0");
  EXPECT_EQ(KiNodeEntryGetOutputType(first), KI_TYPE_RGB);
  // Copied before the uninstallation, because the entry behind the pointer must not be read
  // afterwards.
  const uint32_t index = first->index;
  KiNodeEntryUninstall("first");
  EXPECT_EQ(KiNodeEntryLookUp("first"), nullptr);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "second", nullptr, MethodsOf<NoParams>(), nullptr);
  // The next installation takes the freed slot, so an index identifies a type only while that type
  // is installed.
  EXPECT_EQ(KiNodeEntryLookUp("second")->index, index);
  KiNodeEntryUninstall("never_installed");
  EXPECT_EQ(Errors("trying to uninstall non-existent node: \"never_installed\""), 1);
}

TEST_F(NodeEntryTest, HashAndScanFindNamesAndSynonymsAlike) {
  // With name added, the two types have 10 and 11 parameters. The first gets no hash and is
  // scanned, the second gets one; the assertions below make sure that the loop really covers both
  // paths.
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "ten", nullptr, MethodsOf<Numbered<9>>(), nullptr);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "eleven", nullptr, MethodsOf<Numbered<10>>(), nullptr);
  const KtNodeEntry* scanned = KiNodeEntryLookUp("ten");
  const KtNodeEntry* hashed = KiNodeEntryLookUp("eleven");
  ASSERT_EQ(scanned->param_hash, nullptr);
  ASSERT_NE(hashed->param_hash, nullptr);
  for (const KtNodeEntry* e : {scanned, hashed}) {
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, "p3"), &e->params[3]);
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, "old_p0"), &e->params[0]);
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, "name"), &e->params[e->m_poffset2]);
    // An empty or null name gives null on both paths and needs no check by the caller.
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, ""), nullptr);
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, nullptr), nullptr);
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, "p99"), nullptr);
    // A synonym given after installation, as a metadata file gives it, is found too.
    KtParamValue late;
    late.STR = KtString("later_p1");
    // The new synonym goes straight into the metadata store, after param_hash was built, so a
    // lookup that trusted the hash alone would miss it.
    MetaDataStoreSet(e->metadata, KtString("p1"), ks::_synonym, KI_TYPE_STRING, &late);
    EXPECT_EQ(KiNodeEntryLookUpParameter(e, "later_p1"), &e->params[1]);
  }
  // The iterator gives the parameters in index order and null once it is past the end. The caller
  // has to destroy it.
  KtParamIterator* iter = KiNodeEntryGetParamIterator(hashed);
  uint32_t n = 0;
  while (!KiParamIteratorFinished(iter)) EXPECT_EQ(KiParamIteratorGetNext(iter)->index, n++);
  EXPECT_EQ(KiParamIteratorGetNext(iter), nullptr);
  KiParamIteratorDestroy(iter);
  EXPECT_EQ(n, hashed->nparams);
  // A null iterator counts as finished, so a loop over it ends before its first step.
  EXPECT_TRUE(KiParamIteratorFinished(nullptr));
}

TEST_F(NodeEntryTest, UninstallDestroysOnlyItsOwnNodesAndKeepsAnEntryWhoseNodeStays) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "doomed", nullptr, MethodsOf<NoParams>(), nullptr);
  // flat and doomed are both shader types, so uninstalling has to pick nodes by their entry and
  // not by their kind.
  KtNode* other = Make("flat");
  Make("doomed");
  Make("doomed");
  EXPECT_EQ(NodeEntryCount("doomed"), 2u);
  KiNodeEntryUninstall("doomed");
  EXPECT_EQ(KiNodeEntryLookUp("doomed"), nullptr);
  EXPECT_EQ(other->getNodeEntry()->name, ks::flat);  // another shader type's node lives on
  // The default shader refuses destruction, so its type stays.
  KiNodeEntryUninstall("utility");
  // The entry must outlive this node, which still points at it; removing the type here would leave
  // the default shader without one.
  EXPECT_EQ(Errors("cannot uninstall node \"utility\": 1 of its nodes remain"), 1);
  EXPECT_NE(KiNodeEntryLookUp("utility"), nullptr);
  EXPECT_EQ(TheUniverse()->default_shader->getNodeEntry()->name, ks::utility);
}

TEST(ParamDeclarationTest, NamesAreCheckedAndDefaultsKept) {
  KtList* list = ListCreate(nullptr);
  const KtMatrix m = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {1, 2, 3, 1}};
  KiNodeParamRGB(list, -1, "color_3", 1, 1, 1);
  KiNodeParamRGB(list, -1, std::string(4095, 'a').c_str(), 1, 1, 1);
  // In turn: a leading digit, a leading space, a hyphen, an empty name and a dot. None of them
  // adds an entry.
  for (const char* bad : {"3_color", " _color", "color-3", "", "color.r"}) KiNodeParamFlt(list, -1, bad, 0);
  // 4095 characters were accepted above; one more is refused.
  KiNodeParamFlt(list, -1, std::string(4096, 'a').c_str(), 0);
  KiNodeParamRGB(list, -1, "color_3", 0, 0, 0);
  KiNodeParamArray(list, -1, "no_default", nullptr);
  KiNodeParamStr(list, -1, "text", nullptr);
  KiNodeParamMtx(list, -1, "mtx", &m);
  // Left are color_3, the 4095-character name, text and mtx. The repeated color_3 and the array
  // without a default were refused too, so text has index 2.
  EXPECT_EQ(ListSize(list), 4u);
  auto* text = static_cast<KtParamEntry*>(list->head->next->next->data);
  EXPECT_EQ(text->default_value.STR, ks::empty);
  EXPECT_EQ(text->index, 2);
  auto* mtx = static_cast<KtParamEntry*>(list->tail->data);
  EXPECT_EQ(mtx->default_value.pMTX[3][1], 2.0f);
  // The entry holds its own copy of the matrix, so the caller's may go out of scope.
  EXPECT_NE(static_cast<const void*>(mtx->default_value.pMTX), static_cast<const void*>(&m));
  for (ListNode* n = list->head; n; n = n->next) {
    // The default goes first, because it is reached through the entry that the next line frees.
    FreeParamDefault(static_cast<KtParamEntry*>(n->data));
    KiFree(n->data);
  }
  ListDestroy(list);
  EXPECT_EQ(KiParamGetType(nullptr), KI_TYPE_NONE);
  EXPECT_EQ(KiParamGetName(nullptr), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
