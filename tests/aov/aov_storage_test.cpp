// The slot layout, the sample buffer and the cursor: where each value lands, what a write at a
// depth or behind a matte object stores, and the deep rows that outputs with depth keep.
#include <gtest/gtest.h>

#include <cstring>

#include "aov_fixture.h"
#include "ki/aov.h"

namespace kivrel::testing {
namespace {

// Takes AOV storage from request strings to stored rows, below the public calls. Layout turns the
// strings into slots with offsets, Buffer allocates records for that layout, and At puts the
// cursor on a sample; values are then written through a slot and read back by the same cursor or
// by a separate reading one. The cursor's depth decides where a per-depth or blended value lands:
// -1 is the flat record, 0 and up the row of that depth. Such rows belong to the writing cursor
// until StoreDeepRows puts them into the buffer.
TEST_F(AOVTest, RequiredStringsAreATypeAndANameApartByWhiteSpace) {
  const struct {
    const char* text;
    bool ok;
    const char* warning;
  } kCases[] = {
      {"FLOAT   Z", true, nullptr},
      {"RGB\tdiffuse\n", true, nullptr},
      {"FLOAT", false, "[aov] unable to tokenize required AOV string: \"FLOAT\""},
      {"FLOAT Z extra", false, "[aov] unable to tokenize required AOV string: \"FLOAT Z extra\""},
      {"STRING label", false, "[aov] output requires illegal type \"STRING\" for AOV \"label\""},
      {"MATRIX m", false, "[aov] output requires illegal type \"MATRIX\" for AOV \"m\""},
  };
  for (const auto& c : kCases) {
    // A fresh layout for each case keeps slots of earlier strings out of the count below.
    AOVLayout layout;
    const char* list[] = {c.text, nullptr};
    int32_t first = -1;
    EXPECT_EQ(ParseRequiredAOVs(&layout, &registry_, list, false, &first), c.ok) << c.text;
    if (c.ok) {
      ASSERT_EQ(layout.slots.size(), 1u);
      // Preset to -1, so 0 shows that the parser reported the index of the slot made for the first
      // string.
      EXPECT_EQ(first, 0);
    } else {
      EXPECT_EQ(Warnings(c.warning), 1) << c.text;
    }
  }
  // A null list counts as an empty one and succeeds.
  EXPECT_TRUE(ParseRequiredAOVs(&layout_, &registry_, nullptr, false, nullptr));
}

TEST_F(AOVTest, SlotsMergeByNameAndTypeAndPlaceFlatThenPerDepthThenBlended) {
  // The blend mode comes from the registry entry, so the name must be registered before Layout
  // parses the request for it.
  ASSERT_TRUE(RegisterAOV(&registry_, KtString("diffuse"), KI_TYPE_RGB, KI_AOV_BLEND_OPACITY, 0));
  Layout({"RGBA RGBA", "RGB volume", "BOOL flag", "RGB diffuse", "FLOAT Z", "RGB Z"}, {"FLOAT Z"});
  // Z (per depth, merged with the flat request), RGBA, volume, flag, diffuse, Z as RGB, AA_offset.
  ASSERT_EQ(layout_.slots.size(), 7u);
  // Flat offsets add up as RGBA 0 to 16, the flag at 16 padded to 20, Z as RGB to 32, AA_offset to
  // 40, Z as FLOAT to 44, volume to 56 and diffuse to 68, the record size. Deep rows count
  // separately: Z takes 0 to 4, volume 4 to 16 and diffuse 16 to 28.
  const struct {
    const char* name;
    uint8_t type;
    uint32_t offset, deep_offset, deep_index;
  } kPlaces[] = {
      {"RGBA", KI_TYPE_RGBA, 0, 0, 0},     {"flag", KI_TYPE_BOOLEAN, 16, 0, 0},
      {"Z", KI_TYPE_RGB, 20, 0, 0},        {"AA_offset", KI_TYPE_POINT2, 32, 0, 0},
      {"Z", KI_TYPE_FLOAT, 40, 0, 0},      {"volume", KI_TYPE_RGB, 44, 4, 1},
      {"diffuse", KI_TYPE_RGB, 56, 16, 2},
  };
  for (const auto& p : kPlaces) {
    const AOVSlot* s = nullptr;
    // Matches the exact type, because Find settles for a compatible one and could return the FLOAT
    // slot when asked for Z as RGB.
    for (const AOVSlot& slot : layout_.slots)
      if (slot.name == KtString(p.name) && slot.type == p.type) s = &slot;
    ASSERT_NE(s, nullptr) << p.name;
    EXPECT_EQ(s->offset, p.offset) << p.name;
    if (s->per_depth || s->blend) {
      EXPECT_EQ(s->deep_offset, p.deep_offset) << p.name;
      EXPECT_EQ(s->deep_index, p.deep_index) << p.name;
    }
  }
  EXPECT_EQ(layout_.record_size, 68u);
  // Stored rows hold only slots kept per depth, here the 4 bytes of Z. The cursor's working rows
  // also hold the two blended slots, hence 3 slots and 28 bytes.
  EXPECT_EQ(layout_.stored_row_count, 1u);
  EXPECT_EQ(layout_.stored_row_size, 4u);
  EXPECT_EQ(layout_.deep_row_count, 3u);
  EXPECT_EQ(layout_.deep_row_size, 28u);
  // The volume AOVs blend by their own rules; only diffuse is scaled by each layer's opacity.
  ASSERT_EQ(layout_.blend_slots.size(), 1u);
  EXPECT_EQ(layout_.slots[layout_.blend_slots[0]].name, KtString("diffuse"));
}

TEST_F(AOVTest, ARequestFindsTheFirstSlotOfACompatibleType) {
  const struct {
    uint8_t slot, request;
    bool ok;
  } kCases[] = {
      {KI_TYPE_BOOLEAN, KI_TYPE_INT, true},     {KI_TYPE_FLOAT, KI_TYPE_INT, false},
      {KI_TYPE_POINT2, KI_TYPE_RGB, true},      {KI_TYPE_POINT2, KI_TYPE_VECTOR, false},
      {KI_TYPE_RGBA, KI_TYPE_POINT, true},      {KI_TYPE_VECTOR, KI_TYPE_POINT2, false},
      {KI_TYPE_INT, KI_TYPE_ENUM, true},        {KI_TYPE_NODE, KI_TYPE_POINTER, false},
      {KI_TYPE_POINTER, KI_TYPE_POINTER, true},
  };
  // The relation has a direction: the first type is what the slot holds, the second what the
  // caller asks for. A POINT2 slot serves an RGB request but not a VECTOR one.
  for (const auto& c : kCases)
    EXPECT_EQ(AOVTypesCompatible(c.slot, c.request), c.ok) << int(c.slot) << " for " << int(c.request);

  // The POINT2 slot comes first but cannot serve a VECTOR, so the lookup goes on to the FLOAT
  // slot.
  Layout({"POINT2 Z", "FLOAT Z"});
  EXPECT_EQ(Find("Z", KI_TYPE_VECTOR)->type, KI_TYPE_FLOAT);
  EXPECT_EQ(Find("missing", KI_TYPE_FLOAT), nullptr);
  // The mismatch warning is printed once in the life of the process.
  Find("Z", KI_TYPE_VECTOR);
  // Another test in the same process may have used up the warning already, so 0 or 1 lines are
  // right here. After Forget the count must be exactly 0.
  EXPECT_LE(LineCount(), 1u);
  Forget();
  Find("Z", KI_TYPE_VECTOR);
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(AOVTest, ThePositionSlotIsThePoint2OneEvenAfterAnOutputOfItAsFloat) {
  // The requested FLOAT slot precedes the POINT2 one that Layout appends, so taking the first slot
  // of that name would pick the wrong type.
  Layout({"FLOAT AA_offset", "FLOAT Z"});
  ASSERT_NE(builtin_[BuiltinAOV::kAAOffset], nullptr);
  EXPECT_EQ(builtin_[BuiltinAOV::kAAOffset]->type, KI_TYPE_POINT2);
  EXPECT_EQ(builtin_[BuiltinAOV::kZ]->type, KI_TYPE_FLOAT);
  EXPECT_EQ(builtin_[BuiltinAOV::kRGBA], nullptr);
  // A write of the position still reaches the FLOAT output of it.
  Buffer(1, 1);
  At(&cursor_, 0, 0);
  const KtPoint2 p = {0.25f, 0.75f};
  EXPECT_TRUE(AOVSetPnt2Value(&cursor_, builtin_[BuiltinAOV::kAAOffset], &p, KI_TYPE_POINT2));
  EXPECT_EQ(Read<float>(&cursor_, Find("AA_offset", KI_TYPE_FLOAT)), 0.25f);
}

TEST_F(AOVTest, AWriteLandsByDepthAndBehindAMatteObjectOnlyMarksTheSlot) {
  ASSERT_TRUE(RegisterAOV(&registry_, KtString("diffuse"), KI_TYPE_RGB, KI_AOV_BLEND_OPACITY, 0));
  Layout({"FLOAT Z", "RGBA RGBA", "FLOAT cputime", "RGB diffuse"});
  Buffer(2, 2);
  AOVSlot* z = Find("Z", KI_TYPE_FLOAT);
  AOVSlot* diffuse = Find("diffuse", KI_TYPE_RGB);
  At(&cursor_, 1, 1);
  const float two = 2, three = 3;
  EXPECT_TRUE(AOVSetFltValue(&cursor_, z, &two, KI_TYPE_FLOAT));
  // A blended value at depth 0 goes to the depth's row, not to the flat record.
  AOVSampleCursorSetDepth(&cursor_, 0);
  const KtRGB red = {1, 0, 0};
  EXPECT_TRUE(AOVSetRGBValue(&cursor_, diffuse, &red, KI_TYPE_RGB));
  EXPECT_EQ(Read<KtRGB>(&cursor_, diffuse).r, 1);
  // Behind the first hit only slots kept per depth or blended take values.
  AOVSampleCursorSetDepth(&cursor_, 1);
  EXPECT_FALSE(AOVSetFltValue(&cursor_, z, &three, KI_TYPE_FLOAT));
  AOVSampleCursorSetDepth(&cursor_, -1);
  EXPECT_EQ(Read<float>(&cursor_, z), 2);
  // The colour sits in the row of depth 0, so at depth -1 the slot has no value.
  EXPECT_FALSE(AOVValueAt(&cursor_, diffuse));
  EXPECT_FALSE(AOVSetFltValue(&cursor_, nullptr, &two, KI_TYPE_FLOAT));

  At(&cursor_, 0, 1);
  // Set after At, because moving to a sample clears the matte flag.
  cursor_.matte = 1;
  const KtRGBA white = {1, 1, 1, 1};
  EXPECT_TRUE(AOVSetRGBAValue(&cursor_, Find("RGBA", KI_TYPE_RGBA), &white, KI_TYPE_RGBA));
  EXPECT_TRUE(AOVSetFltValue(&cursor_, Find("cputime", KI_TYPE_FLOAT), &three, KI_TYPE_FLOAT));
  // The fallback of 9s tells a slot marked with zeros from one never written: reading 0 means the
  // write did leave a value. cputime is exempt from the matte rule and keeps its 3.
  const KtRGBA rgba = Read<KtRGBA>(&cursor_, Find("RGBA", KI_TYPE_RGBA), {9, 9, 9, 9});
  EXPECT_EQ(rgba.r, 0);
  EXPECT_EQ(rgba.a, 0);
  EXPECT_EQ(Read<float>(&cursor_, Find("cputime", KI_TYPE_FLOAT)), 3);
  // The next sample is no longer behind the matte object.
  BeginPixel(&cursor_, 1, 0);
  NextSample(&cursor_);
  EXPECT_EQ(cursor_.matte, 0);
}

TEST_F(AOVTest, ValuesConvertToTheTypeOfTheSlot) {
  Layout({"RGB c", "FLOAT f", "NODE shader", "INT i", "BOOL b"});
  Buffer(1, 1);
  At(&cursor_, 0, 0);
  const float half = 0.5f;
  const KtRGB rgb = {0.25f, 0.5f, 0.75f};
  const int seven = 7;
  // Any address will do, since the pointer is only stored and compared.
  void* node = &cursor_;
  AOVSetFltValue(&cursor_, Find("c", KI_TYPE_RGB), &half, KI_TYPE_FLOAT);
  AOVSetRGBValue(&cursor_, Find("f", KI_TYPE_FLOAT), &rgb, KI_TYPE_RGB);
  // Storing a pointer in a NODE slot works here because the slot is handed over directly; a lookup
  // by type would refuse the pair.
  EXPECT_TRUE(AOVSetPtrValue(&cursor_, Find("shader", KI_TYPE_NODE), &node, KI_TYPE_POINTER));
  AOVSetIntValue(&cursor_, Find("i", KI_TYPE_INT), &seven, KI_TYPE_INT);
  AOVSetIntValue(&cursor_, Find("b", KI_TYPE_BOOLEAN), &seven, KI_TYPE_INT);
  const KtRGB c = Read<KtRGB>(&cursor_, Find("c", KI_TYPE_RGB));
  EXPECT_EQ(c.r, 0.5f);
  EXPECT_EQ(c.b, 0.5f);
  EXPECT_EQ(Read<float>(&cursor_, Find("f", KI_TYPE_FLOAT)), 0.5f);
  EXPECT_EQ(Read<void*>(&cursor_, Find("shader", KI_TYPE_NODE)), node);
  EXPECT_EQ(Read<int>(&cursor_, Find("i", KI_TYPE_INT)), 7);
  // The integer 7 is stored as truth, so the byte reads 1 and not 7.
  EXPECT_EQ(Read<uint8_t>(&cursor_, Find("b", KI_TYPE_BOOLEAN)), 1);
  // A read wider than the slot gives zeros beyond the slot's own bytes.
  const KtRGBA wide = Read<KtRGBA>(&cursor_, Find("f", KI_TYPE_FLOAT), {9, 9, 9, 9});
  EXPECT_EQ(wide.r, 0.5f);
  EXPECT_EQ(wide.g, 0);
  EXPECT_EQ(wide.a, 0);
}

TEST_F(AOVTest, OneAOVOutputUnderTwoTypesGetsEveryWrite) {
  Layout({"RGBA RGBA", "RGB RGBA"});
  Buffer(1, 1);
  At(&cursor_, 0, 0);
  const KtRGBA v = {0.25f, 0.5f, 0.75f, 0.5f};
  EXPECT_TRUE(AOVSetRGBAValue(&cursor_, builtin_[BuiltinAOV::kRGBA], &v, KI_TYPE_RGBA));
  const KtRGBA as_rgba = Read<KtRGBA>(&cursor_, Find("RGBA", KI_TYPE_RGBA));
  EXPECT_EQ(as_rgba.a, 0.5f);
  bool found_rgb = false;
  for (const AOVSlot& s : layout_.slots) {
    // Looks for the RGB slot by exact type, since Find may return the RGBA one as compatible.
    if (s.name != KtString("RGBA") || s.type != KI_TYPE_RGB) continue;
    found_rgb = true;
    const KtRGB as_rgb = Read<KtRGB>(&cursor_, &s);
    // The RGB slot gets the first three channels as they are, not scaled by the alpha of 0.5.
    EXPECT_EQ(as_rgb.r, 0.25f);
    EXPECT_EQ(as_rgb.b, 0.75f);
  }
  EXPECT_TRUE(found_rgb);
}

TEST_F(AOVTest, EverySampleOfEveryCellHasARecordOfItsOwn) {
  Layout({"FLOAT Z"});
  AOVSlot* z = Find("Z", KI_TYPE_FLOAT);
  // A shift of 1 makes cells of 2 x 2 pixels. The value encodes cell and sample: pixel (3, 2) lies
  // in cell (1, 1) and writes 110 plus the sample number, while with shift 0 pixel (2, 1) writes
  // 120 plus it.
  const struct {
    int shift;
    int w, h, n;
  } kCases[] = {{0, 3, 2, 4}, {1, 4, 4, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shift);
    // Releases the buffer of the previous round before Buffer sets up the same member again. The
    // slot z stays valid, as the layout does not change.
    DestroyAOVSampleBuffer(&buffer_);
    Buffer(c.w, c.h, c.n, c.shift);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (BeginPixel(&cursor_, x, y); NextSample(&cursor_);) {
          const float v = float(((y >> c.shift) * 10 + (x >> c.shift)) * 10 + cursor_.sample);
          ASSERT_TRUE(AOVSetFltValue(&cursor_, z, &v, KI_TYPE_FLOAT));
        }
    // Reading starts only after the last write, so two records sharing memory would show up as an
    // overwritten value.
    AOVSampleCursor reader;
    InitAOVReadingCursor(&reader, &buffer_);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (BeginPixel(&reader, x, y); NextSample(&reader);)
          EXPECT_EQ(Read<float>(&reader, z),
                    float(((y >> c.shift) * 10 + (x >> c.shift)) * 10 + reader.sample));
    // Outside the buffer nothing is written or read.
    const float one = 1;
    At(&cursor_, c.w, 0);
    EXPECT_FALSE(AOVSetFltValue(&cursor_, z, &one, KI_TYPE_FLOAT));
    At(&cursor_, -1, 0);
    EXPECT_FALSE(AOVSetFltValue(&cursor_, z, &one, KI_TYPE_FLOAT));
  }
}

TEST_F(AOVTest, DepthRowsAreStoredInDepthOrderAndReadBackOneByOne) {
  ASSERT_TRUE(RegisterAOV(&registry_, KtString("diffuse"), KI_TYPE_RGB, KI_AOV_BLEND_OPACITY, 0));
  Layout({"RGB diffuse"}, {"FLOAT Z"});
  Buffer(2, 1);
  AOVSlot* z = Find("Z", KI_TYPE_FLOAT);
  AOVSlot* diffuse = Find("diffuse", KI_TYPE_RGB);
  At(&cursor_, 0, 0);
  for (const int d : {0, 1, 3}) {
    AOVSampleCursorSetDepth(&cursor_, d);
    const float v = float(d + 1);
    ASSERT_TRUE(AOVSetFltValue(&cursor_, z, &v, KI_TYPE_FLOAT));
    const KtRGB c = {v, v, v};
    AOVSetRGBValue(&cursor_, diffuse, &c, KI_TYPE_RGB);
  }
  // Until this call the rows exist only with the writing cursor, and a reader of the buffer could
  // not find them.
  StoreDeepRows(&cursor_);

  AOVSampleCursor reader;
  InitAOVReadingCursor(&reader, &buffer_);
  At(&reader, 0, 0);
  const float kStored[] = {1, 2, 4};  // depth 2 was never used
  for (int d = 0; d < 3; ++d) {
    // For a reader the depth counts stored rows, not the depths used while writing: rows are
    // packed, so index 2 gives 4, the value written at depth 3, and index 3 finds nothing.
    AOVSampleCursorSetDepth(&reader, d);
    EXPECT_EQ(Read<float>(&reader, z, -1.0f), kStored[d]) << d;
    // A blended slot that is not kept per depth has no place in a stored row.
    EXPECT_EQ(AOVValueAt(&reader, diffuse), nullptr) << d;
  }
  AOVSampleCursorSetDepth(&reader, 3);
  EXPECT_EQ(AOVValueAt(&reader, z), nullptr);
  // Nothing was written or stored for this pixel, so even its first row is absent.
  At(&reader, 1, 0);
  AOVSampleCursorSetDepth(&reader, 0);
  EXPECT_EQ(AOVValueAt(&reader, z), nullptr);
}

TEST_F(AOVTest, AReadingCursorOverABufferWithoutDepthFindsNoDepths) {
  Layout({"FLOAT Z"});
  Buffer(1, 1);
  const float one = 1;
  At(&cursor_, 0, 0);
  AOVSetFltValue(&cursor_, Find("Z", KI_TYPE_FLOAT), &one, KI_TYPE_FLOAT);
  AOVSampleCursor reader;
  InitAOVReadingCursor(&reader, &buffer_);
  At(&reader, 0, 0);
  // Without per-depth slots the buffer has no rows to point at, and setting a depth must not hide
  // the flat values.
  for (const int d : {0, 2}) {
    AOVSampleCursorSetDepth(&reader, d);
    EXPECT_EQ(reader.deep_written, nullptr);
    EXPECT_EQ(Read<float>(&reader, Find("Z", KI_TYPE_FLOAT), -1.0f), 1);  // flat slots stay readable
  }
}

TEST_F(AOVTest, DepthRowsMoveAndAreDiscardedAndANegativeLimitStillLeavesOne) {
  Layout({"FLOAT A"}, {"FLOAT Z"});
  Buffer(1, 1, 1, 0, -7);
  ASSERT_GE(cursor_.deep_capacity, 1);
  AOVSlot* z = Find("Z", KI_TYPE_FLOAT);
  At(&cursor_, 0, 0);
  AOVSampleCursorSetDepth(&cursor_, 0);
  const float five = 5;
  ASSERT_TRUE(AOVSetFltValue(&cursor_, z, &five, KI_TYPE_FLOAT));
  MoveDepthRow(&cursor_, 0, 2);
  // The move empties the source row: depth 0 has no value any more, and the 5 is found at depth 2.
  EXPECT_EQ(AOVValueAt(&cursor_, z), nullptr);
  AOVSampleCursorSetDepth(&cursor_, 2);
  EXPECT_EQ(Read<float>(&cursor_, z), 5);
  // Acts on the cursor's current depth, here 2.
  DiscardDepth(&cursor_);
  EXPECT_EQ(AOVValueAt(&cursor_, z), nullptr);
  // Depths beyond the first rows grow the scratch.
  AOVSampleCursorSetDepth(&cursor_, 40);
  EXPECT_TRUE(AOVSetFltValue(&cursor_, z, &five, KI_TYPE_FLOAT));
  EXPECT_EQ(Read<float>(&cursor_, z), 5);
  // Discarding the first depth takes back what the layer wrote flat.
  AOVSampleCursorSetDepth(&cursor_, 0);
  // A is a flat slot, so this write at depth 0 goes to the flat record, which is why the result is
  // checked at depth -1.
  AOVSetFltValue(&cursor_, Find("A", KI_TYPE_FLOAT), &five, KI_TYPE_FLOAT);
  DiscardDepth(&cursor_);
  AOVSampleCursorSetDepth(&cursor_, -1);
  EXPECT_EQ(AOVValueAt(&cursor_, Find("A", KI_TYPE_FLOAT)), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
