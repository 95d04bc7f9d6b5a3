// The support calls of every driver: its record, the output iterator and filtered buffers, the
// lookup of driver types by extension and the camera matrices.
#include "driver_fixture.h"
#include "scene/node_entry.h"

namespace kivrel::testing {
namespace {

using DriverRecordTest = DriverTest;

// The disabled flag shares a slot with the record, so creating, updating and destroying the record
// must all leave the flag standing. It is checked once while the record exists and once after it
// is gone.
TEST_F(DriverRecordTest, InitializeTwiceKeepsOneRecordWithTheLastValues) {
  KtNode* node = KiNode("driver_exr");
  KiNodeSetDisabled(node, true);  // the low bit of the local-data slot
  int first = 1, second = 2;
  KiDriverInitialize(node, true, &first);
  const DriverRecord* record = DriverRecordOf(node);
  ASSERT_NE(record, nullptr);
  // A copy of the handle, taken before the second call, shows that a repeated initialisation keeps
  // the lock instead of making a new one.
  const KtCritSec lock = record->lock;
  EXPECT_NE(lock, nullptr);
  const char* required[] = {"FLOAT Z", nullptr};
  KiRawDriverInitialize(node, required, true, &second);
  EXPECT_EQ(DriverRecordOf(node), record);
  EXPECT_EQ(record->lock, lock);
  EXPECT_EQ(KiDriverGetLocalData(node), &second);
  // This compares addresses: the record keeps the caller's array and not a copy, so the array has
  // to live as long as the record may be read.
  EXPECT_EQ(record->required_aovs, required);
  EXPECT_EQ(record->deep, 1);
  EXPECT_EQ(record->multiple_outputs, 1);
  KiDriverInitialize(node, false, &first);
  // The plain call resets what the raw call had set, so nothing of a raw driver lingers in the
  // reused record.
  EXPECT_EQ(record->required_aovs, nullptr);
  EXPECT_EQ(record->deep, 0);
  EXPECT_EQ(record->multiple_outputs, 0);
  EXPECT_TRUE(KiNodeIsDisabled(node));

  KiDriverDestroy(node);
  EXPECT_EQ(DriverRecordOf(node), nullptr);
  EXPECT_EQ(KiDriverGetLocalData(node), nullptr);
  EXPECT_TRUE(KiNodeIsDisabled(node));
  KiDriverDestroy(node);  // no record: nothing
  KiDriverDestroy(nullptr);
  EXPECT_EQ(KiDriverGetLocalData(nullptr), nullptr);
}

// A node of another kind has no driver record, whatever its local data holds.
TEST_F(DriverRecordTest, OnlyDriversHaveRecords) {
  KtNode* shader = KiNode("flat");
  int data = 0;
  KiNodeSetLocalData(shader, &data);
  EXPECT_EQ(DriverRecordOf(shader), nullptr);
  EXPECT_EQ(DriverMethodsOf(shader), nullptr);
  EXPECT_FALSE(IsFileDriver(shader));
  EXPECT_EQ(KiDriverGetLocalData(shader), nullptr);
  // Nor do the driver calls give it one in place of what it holds.
  int other = 0;
  KiDriverInitialize(shader, true, &other);
  const char* required[] = {"FLOAT Z", nullptr};
  KiRawDriverInitialize(shader, required, false, &other);
  // Both calls above had a different pointer to store, so finding the first one shows that they
  // left the shader's slot untouched.
  EXPECT_EQ(KiNodeGetLocalData(shader), &data);
  KiDriverInitialize(nullptr, true, &other);
  // The slot holds the address of a local variable, which must not stay in the node after the test
  // returns.
  KiNodeSetLocalData(shader, nullptr);
}

TEST_F(DriverRecordTest, IteratorYieldsEachOutputOnce) {
  KtNode* exr = MakeDriver("driver_exr", "it.exr");
  Bind(exr, {{"RGBA", KI_TYPE_RGBA}, {"Z", KI_TYPE_FLOAT}, {"ID", KI_TYPE_INT}}, 16);
  for (bool buffers : {false, true}) {
    KtOutputIterator it = Iterator(exr, buffers);
    const char* names[] = {"RGBA", "Z", "ID"};
    const int types[] = {KI_TYPE_RGBA, KI_TYPE_FLOAT, KI_TYPE_INT};
    // The second pass shows that a reset starts again from the first output.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < 3; ++k) {
        KtString name;
        int type = -1;
        // Starts out non-null, so that the null expected without buffers must have been written by
        // the call.
        const void* data = &type;
        ASSERT_TRUE(KiOutputIteratorGetNext(&it, &name, &type, &data));
        EXPECT_STREQ(name.c_str(), names[k]);
        EXPECT_EQ(type, types[k]);
        EXPECT_EQ(data, buffers ? set_.entries[size_t(k)].buffer : nullptr);
      }
      EXPECT_FALSE(KiOutputIteratorGetNext(&it, nullptr, nullptr, nullptr));
      // Asked again at the end, the iterator stays there and does not wrap round to the first
      // output. Null result pointers are allowed.
      EXPECT_FALSE(KiOutputIteratorGetNext(&it, nullptr, nullptr, nullptr));
      KiOutputIteratorReset(&it);
    }
  }
  KiOutputIteratorReset(nullptr);
  EXPECT_FALSE(KiOutputIteratorGetNext(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(DriverRecordTest, FilteredBuffersHaveTheElementSizeOfTheirType) {
  const struct {
    uint8_t type;
    uint64_t size;
  } kCases[] = {{KI_TYPE_INT, 4},    {KI_TYPE_UINT, 0},   {KI_TYPE_BOOLEAN, 1}, {KI_TYPE_FLOAT, 4},
                {KI_TYPE_RGB, 12},   {KI_TYPE_RGBA, 16},  {KI_TYPE_VECTOR, 12}, {KI_TYPE_POINT, 12},
                {KI_TYPE_POINT2, 8}, {KI_TYPE_STRING, 0}, {KI_TYPE_POINTER, 8}, {KI_TYPE_NODE, 8},
                {KI_TYPE_MATRIX, 0}, {KI_TYPE_NONE, 0}};
  OutputRegistry registry;
  for (const auto& c : kCases) {
    EXPECT_EQ(FilteredElementSize(c.type), c.size) << int(c.type);
    OutputRecord o;
    o.pixel_type = c.type;
    registry.outputs.push_back(o);
  }
  // The last entry, added as KI_TYPE_NONE, becomes a raw RGBA. By its type it would need 16 bytes
  // a pixel, so an empty buffer can only come from the raw flag.
  registry.outputs.back().raw = 1;
  registry.outputs.back().pixel_type = KI_TYPE_RGBA;
  FilteredOutputSet set;
  ASSERT_TRUE(InitFilteredOutputSet(&set, registry, 256));
  uint64_t bytes = 0;
  // Stops before the last entry, which is the raw one and is checked on its own below.
  for (size_t i = 0; i + 1 < std::size(kCases); ++i) {
    EXPECT_EQ(set.entries[i].element_size, kCases[i].size);
    EXPECT_EQ(set.entries[i].buffer != nullptr, kCases[i].size != 0);
    bytes += kCases[i].size * 256;
  }
  EXPECT_EQ(set.entries.back().buffer, nullptr);  // a raw output gets samples, not pixels
  EXPECT_EQ(set.entries.back().element_size, 0u);
  // The sizes in the table add up to 85 bytes a pixel, so 256 pixels need 21760 bytes; types of
  // size 0 and the raw output add nothing.
  EXPECT_EQ(FilteredOutputSetMemory(set), bytes);
  DestroyFilteredOutputSet(&set);
  EXPECT_TRUE(set.entries.empty());
}

const char* kPluginExtensions[] = {"exr", "pexr", nullptr};
const char** PluginExtensions() { return kPluginExtensions; }
const KtCommonMethods kPluginCommon = {nullptr, nullptr, nullptr, nullptr};
// Only the extension list is filled in. That is enough for the lookup, and this test never opens a
// driver of the type, so the other methods may stay null.
const KtDriverMethods kPluginDriver = {nullptr, PluginExtensions, nullptr, nullptr,
                                       nullptr, nullptr,          nullptr, nullptr};
const KtNodeMethods kPluginMethods = {&kPluginCommon, &kPluginDriver};

TEST_F(DriverRecordTest, FindDriverTypeTakesTheLastInstalledMatch) {
  const auto name = [](const char* ext) {
    const KtNodeEntry* e = KiFindDriverType(ext);
    return std::string(e ? KiNodeEntryGetName(e) : "none");
  };
  EXPECT_EQ(name("exr"), "driver_exr");
  EXPECT_EQ(name("png"), "driver_png");
  // Extensions are compared whole and with their case: neither "EXR" nor the prefix "ex" finds the
  // type that "exr" does.
  EXPECT_EQ(name("EXR"), "none");
  EXPECT_EQ(name("ex"), "none");
  EXPECT_EQ(KiFindDriverType(nullptr), nullptr);
  ASSERT_TRUE(
      InstallNodeEntry(KI_NODE_DRIVER, KI_TYPE_NONE, "plugin_exr", nullptr, &kPluginMethods, KI_VERSION));
  EXPECT_EQ(name("exr"), "plugin_exr");
  EXPECT_EQ(name("pexr"), "plugin_exr");
  // Extensions that the plugin does not list still lead to the built-in types.
  EXPECT_EQ(name("tif"), "driver_tiff");
  EXPECT_STREQ(KiDriverExtension(KiNodeEntryLookUp("driver_jpeg"))[0], "jpg");
  EXPECT_EQ(KiDriverExtension(KiNodeEntryLookUp("flat")), nullptr);
  EXPECT_EQ(KiDriverExtension(nullptr), nullptr);
  // Ending the session removes the installed types, built-in ones included, so the lookup finds
  // nothing. A new session is begun so that the test ends in one, as it started.
  KiEnd();
  EXPECT_EQ(KiFindDriverType("exr"), nullptr);
  KiBegin();
}

TEST_F(DriverRecordTest, DriverTypesAcceptTheirPixelTypes) {
  const struct {
    const char* type;
    std::vector<uint8_t> accepted;
    bool file;
  } kCases[] = {
      {"driver_display", {KI_TYPE_INT, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA, KI_TYPE_POINT2}, false},
      {"driver_exr",
       {KI_TYPE_INT, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA, KI_TYPE_VECTOR, KI_TYPE_POINT},
       true},
      {"driver_jpeg", {KI_TYPE_INT, KI_TYPE_BOOLEAN, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA}, true},
      {"driver_png", {KI_TYPE_INT, KI_TYPE_BOOLEAN, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA}, true},
      {"driver_tiff",
       {KI_TYPE_INT, KI_TYPE_BOOLEAN, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA, KI_TYPE_VECTOR,
        KI_TYPE_POINT},
       true},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode(c.type);
    const KtDriverMethods* m = DriverMethodsOf(node);
    ASSERT_NE(m, nullptr) << c.type;
    EXPECT_EQ(IsFileDriver(node), c.file) << c.type;
    // Every type number from 0 to 15 is tried, so a type that a driver wrongly accepts fails the
    // test as much as one it wrongly refuses.
    for (int t = 0; t < 16; ++t) {
      const bool expected = std::find(c.accepted.begin(), c.accepted.end(), t) != c.accepted.end();
      EXPECT_EQ(m->supports_pixel_type(node, uint8_t(t)), expected) << c.type << " " << t;
    }
    // Asked for by name, so that it is covered whatever its number is.
    EXPECT_FALSE(m->supports_pixel_type(node, KI_TYPE_NONE));
  }
}

TEST_F(DriverRecordTest, MatricesWithoutACameraAreTheIdentity) {
  KtMatrix world_to_camera, world_to_screen;
  // Filled with a value that the identity does not contain, so an element the call leaves
  // unwritten shows up.
  for (auto* m : {&world_to_camera, &world_to_screen})
    for (auto& row : *m)
      for (float& v : row) v = 7.0f;
  KiDriverGetMatrices(world_to_camera, world_to_screen);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(world_to_camera[i][j], i == j ? 1.0f : 0.0f);
      EXPECT_EQ(world_to_screen[i][j], i == j ? 1.0f : 0.0f);
    }
}

}  // namespace
}  // namespace kivrel::testing
