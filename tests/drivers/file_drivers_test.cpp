// The file drivers written bucket by bucket and read back through the image library: channel
// layout, pixel formats, quantization, windows, cropping and append.
#include <cmath>
#include <fstream>
#include <iterator>

#include "driver_fixture.h"
#include "math/color.h"

namespace kivrel::testing {
namespace {

// A value of each channel that differs per pixel and per channel and is exact in no format.
// The value as a half float holds it.
float ToHalf(float v) {
  // The image library converts in both directions, so a half read back from a file can be compared
  // with this value for equality.
  uint16_t h;
  OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, &v, OIIO::TypeDesc::HALF, &h, 1);
  OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, &h, OIIO::TypeDesc::FLOAT, &v, 1);
  return v;
}

// One step in x adds 0.013, one in y takes off 0.0071 and channels lie 0.37 apart, so a swapped
// channel or a shifted pixel changes the value. Wave(20, 3, 0) is 0.26 - 0.0213 = 0.2387. Low rows
// go below 0 and high channels above 1, which only float formats keep.
float Wave(int x, int y, int channel) {
  return 0.013f * float(x) - 0.0071f * float(y) + 0.37f * float(channel);
}

// RGBA, Z and N of Wave; VECTOR components are channels 5 to 7.
void BeautySource(size_t o, int x, int y, uint8_t* out) {
  // The branch follows the output's position in the bound list, not its name, so outputs have to
  // be bound in the order of kBeauty. A test that binds RGBA alone uses just this first branch.
  if (o == 0) {
    float v[4] = {Wave(x, y, 0), Wave(x, y, 1), Wave(x, y, 2), Wave(x, y, 3)};
    Store(out, v);
  } else if (o == 1) {
    Store(out, Wave(x, y, 4));
  } else {
    float v[3] = {Wave(x, y, 5), Wave(x, y, 6), Wave(x, y, 7)};
    Store(out, v);
  }
}

const std::vector<BoundOutput> kBeauty = {
    {"RGBA", KI_TYPE_RGBA}, {"Z", KI_TYPE_FLOAT}, {"N", KI_TYPE_VECTOR}};
// Index c here is the channel number that BeautySource passes to Wave, so the comparison loops can
// use one index for both the name and the expected value.
const char* const kBeautyChannels[] = {"R", "G", "B", "A", "Z", "N.X", "N.Y", "N.Z"};

class FileDriverTest : public DriverTest {
 protected:
  // One RGB output of a constant colour into a one-output driver.
  ReadImage Constant(KtNode* driver, float value, int w, int h) {
    // The image is read only after Render has closed the driver, as the file is complete no
    // earlier. The data window starts at the origin, so file and image coordinates agree.
    Bind(driver, {{"RGB", KI_TYPE_RGB}}, 16);
    Render(driver, Box(0, 0, w - 1, h - 1), Box(0, 0, w - 1, h - 1), 16, [&](size_t, int, int, uint8_t* out) {
      float v[3] = {value, value, value};
      Store(out, v);
    });
    return ReadImage(KiNodeGetStr(driver, "filename"));
  }
  // Gets the stored integer back from the normalised float that the reader returns: with scale 255
  // a value of 0.50196 becomes 128. Rounding takes out the error of the float division. The scale
  // is 65535 for 16-bit files.
  static int Code(const ReadImage& image, int x, int y, const char* channel, float scale) {
    return int(std::lround(image.at(x, y, channel) * scale));
  }
};

TEST_F(FileDriverTest, ScanlineAndTiledExrHoldTheSameFloats) {
  // 70 by 50 pixels do not divide by 16, so the last column of buckets is 6 pixels wide and the
  // last row 2 high. That makes 5 * 4 buckets and covers partial tiles.
  const KtBBox2 window = Box(0, 0, 69, 49);
  for (bool tiled : {false, true}) {
    KtNode* exr = MakeDriver("driver_exr", tiled ? "tiled.exr" : "scanline.exr");
    KiNodeSetBool(exr, "tiled", tiled);
    Bind(exr, kBeauty, 16);
    EXPECT_EQ(Render(exr, window, window, 16, BeautySource), 5 * 4);
  }
  const ReadImage scanline(Path("scanline.exr")), tiled(Path("tiled.exr"));
  ASSERT_TRUE(scanline.ok && tiled.ok);
  // The tile size is the bucket size handed to open; a width of 0 marks a scanline file.
  EXPECT_EQ(tiled.spec.tile_width, 16);
  EXPECT_EQ(scanline.spec.tile_width, 0);
  ASSERT_EQ(scanline.spec.nchannels, 8);
  ASSERT_EQ(tiled.spec.nchannels, 8);
  for (int c = 0; c < 8; ++c)
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 70; ++x) {
        const float expected = Wave(x, y, c);
        // Equality and not nearness: 32-bit floats must pass through the file unchanged.
        ASSERT_EQ(scanline.at(x, y, kBeautyChannels[c]), expected)
            << kBeautyChannels[c] << " " << x << "," << y;
        ASSERT_EQ(tiled.at(x, y, kBeautyChannels[c]), expected) << kBeautyChannels[c] << " " << x << "," << y;
      }
  EXPECT_EQ(scanline.spec.alpha_channel, scanline.channel("A"));
  EXPECT_EQ(scanline.spec.z_channel, scanline.channel("Z"));
}

// Half precision with an integer output: each channel keeps its own format, so the colours
// are halves and the integers are whole 32-bit values.
TEST_F(FileDriverTest, HalfPrecisionKeepsIntegersExact) {
  for (bool tiled : {false, true}) {
    const std::string file = tiled ? "half_tiled.exr" : "half.exr";
    KtNode* exr = MakeDriver("driver_exr", file);
    KiNodeSetBool(exr, "tiled", tiled);
    KiNodeSetBool(exr, "half_precision", true);
    Bind(exr, {{"RGBA", KI_TYPE_RGBA}, {"ID", KI_TYPE_INT}}, 16);
    // These values lie just below 2^32, where neighbouring floats are 256 apart, so an integer
    // that went through a float or a half on its way would come back changed.
    const auto id = [](int x, int y) { return uint32_t(0xFFFFFF01u - uint32_t(x * 977 + y * 13)); };
    Render(exr, Box(0, 0, 39, 19), Box(0, 0, 39, 19), 16, [&](size_t o, int x, int y, uint8_t* out) {
      if (o == 1) return Store(out, id(x, y));
      float v[4] = {Wave(x, y, 0), Wave(x, y, 1), Wave(x, y, 2), 0.5f};
      Store(out, v);
    });
    // The file is read twice, as floats for the colours and as 32-bit words for the integers. The
    // second image keeps the words in its float storage, so only bits() gives them back.
    const ReadImage colour(Path(file)), integer(Path(file), OIIO::TypeDesc::UINT32);
    ASSERT_TRUE(colour.ok && integer.ok) << file;
    EXPECT_EQ(colour.spec.channelformat(colour.channel("R")), OIIO::TypeDesc::HALF);
    EXPECT_EQ(colour.spec.channelformat(colour.channel("ID")), OIIO::TypeDesc::UINT32);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x) {
        ASSERT_EQ(colour.at(x, y, "G"), ToHalf(Wave(x, y, 1))) << file << " " << x << "," << y;
        // 0.5 is exact as a half, so unlike the other channels it needs no ToHalf.
        ASSERT_EQ(colour.at(x, y, "A"), 0.5f);
        ASSERT_EQ(integer.bits(x, y, integer.channel("ID")), id(x, y)) << file << " " << x << "," << y;
      }
  }
}

TEST_F(FileDriverTest, PngQuantizesWithAndWithoutDither) {
  KtNode* plain = MakeDriver("driver_png", "plain.png");
  KiNodeSetBool(plain, "dither", false);
  const ReadImage flat = Constant(plain, 0.5f, 32, 32);
  ASSERT_TRUE(flat.ok);
  EXPECT_EQ(flat.spec.nchannels, 3);
  // 0.5 * 255 is 127.5, and without dither a tie goes up to 128 in every pixel.
  EXPECT_EQ(Code(flat, 0, 0, "R", 255), 128);
  EXPECT_EQ(Code(flat, 31, 31, "B", 255), 128);

  const ReadImage dithered = Constant(MakeDriver("driver_png", "dither.png"), 0.5f, 64, 64);
  ASSERT_TRUE(dithered.ok);
  // Three fixed pixels pin the pattern itself; the loop below checks only its range and its mean.
  EXPECT_EQ(Code(dithered, 0, 0, "R", 255), 128);
  EXPECT_EQ(Code(dithered, 1, 0, "R", 255), 127);
  EXPECT_EQ(Code(dithered, 0, 1, "R", 255), 128);
  double sum = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const int code = Code(dithered, x, y, "R", 255);
      ASSERT_TRUE(code == 127 || code == 128) << code;
      sum += code;
    }
  // Half the pixels should get each code. Over 4096 pixels the tolerance lets the sum be off by
  // about 204, so a dither that leans to one side fails.
  EXPECT_NEAR(sum / (64 * 64), 127.5, 0.05);
}

TEST_F(FileDriverTest, GammaAppliesAtEightBitsOnly) {
  KtNode* eight = MakeDriver("driver_png", "eight.png");
  KiNodeSetBool(eight, "dither", false);
  KiNodeSetFlt(eight, "gamma", 2.2f);
  // 0.5 to the power 1/2.2 is 0.7297, and times 255 that is 186.1.
  EXPECT_EQ(Code(Constant(eight, 0.5f, 16, 16), 3, 4, "G", 255), 186);
  // The total must equal the count of these two messages, so any other line, such as a warning
  // about gamma, fails the test.
  EXPECT_EQ(LineCount(),
            Logged(KI_SEVERITY_INFO, "[driver_png] writing file `" + Path("eight.png") + "'") +
                Logged(KI_SEVERITY_INFO, "[driver_png] eight: wrote \"" + Path("eight.png") + "\""));

  KtNode* sixteen = MakeDriver("driver_png", "sixteen.png");
  KiNodeSetBool(sixteen, "dither", false);
  KiNodeSetFlt(sixteen, "gamma", 2.2f);
  KiNodeSetStr(sixteen, "format", "int16");
  const ReadImage deep = Constant(sixteen, 0.5f, 16, 16);
  EXPECT_EQ(deep.spec.format, OIIO::TypeDesc::UINT16);
  // 0.5 * 65535 is 32767.5 and rounds up to 32768. With gamma applied the code would be about
  // 47800.
  EXPECT_EQ(Code(deep, 3, 4, "G", 65535), 32768);
  EXPECT_EQ(Warnings("[driver_png] sixteen: ignoring gamma on file \"" + Path("sixteen.png") +
                     "\" (color-depth greater than 8-bit)"),
            1);
}

// A region of the display, written as it is or padded to the display with zeros.
TEST_F(FileDriverTest, RegionIsCroppedOrPadded) {
  for (bool padded : {false, true}) {
    const std::string file = padded ? "padded.tif" : "region.tif";
    KtNode* tiff = MakeDriver("driver_tiff", file);
    // Floats, because the pixels store their own coordinates, far above the 1 at which an integer
    // format would clamp.
    KiNodeSetStr(tiff, "format", "float32");
    KiNodeSetBool(tiff, "output_padded", padded);
    Bind(tiff, {{"RGB", KI_TYPE_RGB}}, 16);
    Render(tiff, Box(0, 0, 199, 99), Box(50, 50, 99, 99), 16, [](size_t, int x, int y, uint8_t* out) {
      float v[3] = {float(x), float(y), 1.0f};
      Store(out, v);
    });
    const ReadImage image(Path(file));
    ASSERT_TRUE(image.ok) << file;
    if (!padded) {
      EXPECT_EQ(image.spec.width, 50);
      EXPECT_EQ(image.spec.height, 50);
      EXPECT_EQ(image.spec.x, 50);
      EXPECT_EQ(image.spec.y, 50);
      // Red holds the image's x, so the first pixel of the file shows where the region began: 50.
      // The last one, (49, 49), holds row 99.
      EXPECT_EQ(image.at(0, 0, "R"), 50.0f);
      EXPECT_EQ(image.at(49, 49, "G"), 99.0f);
      continue;
    }
    ASSERT_EQ(image.spec.width, 200);
    ASSERT_EQ(image.spec.height, 100);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 200; ++x) {
        // No upper bound on y is needed, as the region reaches the display's last row. Blue is 1
        // throughout the region, so a 0 there marks padding.
        const bool inside = x >= 50 && x <= 99 && y >= 50;
        ASSERT_EQ(image.at(x, y, "R"), inside ? float(x) : 0.0f) << x << "," << y;
        ASSERT_EQ(image.at(x, y, "B"), inside ? 1.0f : 0.0f) << x << "," << y;
      }
  }
}

TEST_F(FileDriverTest, AutocropKeepsTheNonZeroRectangle) {
  const struct {
    const char* file;
    KtBBox2 lit;  // pixels that are not black
    KtBBox2 expected;
  } kCases[] = {
      {"black.exr", Box(1, 1, 0, 0), Box(0, 0, 0, 0)},
      {"spot.exr", Box(7, 3, 12, 9), Box(7, 3, 12, 9)},
  };
  for (const auto& c : kCases) {
    KtNode* exr = MakeDriver("driver_exr", c.file);
    // Cropping works for scanline files only; a tiled file would drop the option with a warning.
    KiNodeSetBool(exr, "tiled", false);
    KiNodeSetBool(exr, "autocrop", true);
    Bind(exr, {{"RGBA", KI_TYPE_RGBA}}, 16);
    Render(exr, Box(0, 0, 31, 23), Box(0, 0, 31, 23), 16, [&](size_t, int x, int y, uint8_t* out) {
      const bool lit = x >= c.lit.minx && x <= c.lit.maxx && y >= c.lit.miny && y <= c.lit.maxy;
      float v[4] = {lit ? 1.0f : 0.0f, 0, 0, lit ? 1.0f : 0.0f};
      Store(out, v);
    });
    const ReadImage image(Path(c.file));
    ASSERT_TRUE(image.ok) << c.file;
    EXPECT_EQ(image.spec.x, c.expected.minx) << c.file;
    EXPECT_EQ(image.spec.y, c.expected.miny) << c.file;
    EXPECT_EQ(image.spec.width, c.expected.maxx - c.expected.minx + 1) << c.file;
    EXPECT_EQ(image.spec.height, c.expected.maxy - c.expected.miny + 1) << c.file;
    // The crop changes the data window but not the display window, which stays 32 wide.
    EXPECT_EQ(image.spec.full_width, 32) << c.file;
    // Coordinates count from the file's first pixel, so for the spot (0, 0) is image pixel (7, 3),
    // a lit corner.
    EXPECT_EQ(image.at(0, 0, "A"), c.lit.minx <= c.lit.maxx ? 1.0f : 0.0f) << c.file;
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An interrupted tiled render resumed with "append": the tiles on disk are kept, their buckets
// are not rendered again, and the file ends as an uninterrupted render would leave it. The
// outputs are not in the order the reader gives the channels back (R, G, B, A, Z).
TEST_F(FileDriverTest, AppendResumesAnInterruptedTiledFile) {
  // The window makes 5 * 4 = 20 buckets, some of them partial, so a resume may have to deal with
  // incomplete edge tiles as well.
  const KtBBox2 window = Box(0, 0, 69, 49);
  const std::vector<BoundOutput> outputs = {{"Z", KI_TYPE_FLOAT}, {"RGBA", KI_TYPE_RGBA}};
  const PixelSource source = [](size_t o, int x, int y, uint8_t* out) {
    if (o == 0) return Store(out, Wave(x, y, 4));
    float v[4] = {Wave(x, y, 0), Wave(x, y, 1), Wave(x, y, 2), Wave(x, y, 3)};
    Store(out, v);
  };
  KtNode* full = MakeDriver("driver_exr", "full.exr");
  Bind(full, outputs, 16);
  Render(full, window, window, 16, source);

  KtNode* resumed = MakeDriver("driver_exr", "resumed.exr");
  Bind(resumed, outputs, 16);
  // Buckets come row by row, so stopping after 7 leaves the first row of five and two of the
  // second. Render still closes the driver, which is what puts a readable file on disk.
  EXPECT_EQ(Render(resumed, window, window, 16, source, 7), 7);
  KiNodeSetBool(resumed, "append", true);
  // The kept tiles show up as buckets that needs_bucket refuses: 20 in the window less 7 on disk
  // leaves 13.
  EXPECT_EQ(Render(resumed, window, window, 16, source), 20 - 7);

  const ReadImage expected(Path("full.exr")), image(Path("resumed.exr"));
  ASSERT_TRUE(expected.ok && image.ok);
  ASSERT_EQ(image.spec.nchannels, 5);
  // Channels are compared by name, since their order in the file need not be that of the outputs.
  for (const char* channel : {"R", "G", "B", "A", "Z"})
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 70; ++x)
        ASSERT_EQ(image.at(x, y, channel), expected.at(x, y, channel)) << channel << " " << x << "," << y;

  // Another bucket size cannot resume the file: the error, and the old file stays as it was.
  const std::string before = FileBytes(Path("resumed.exr"));
  // The outputs are bound again because the filtered buffers are sized for the bucket: 32 * 32
  // pixels no longer fit into those made for 16 * 16.
  Bind(resumed, outputs, 32);
  // A driver that refuses the file still wants every bucket, here 3 * 2 for 70 by 50 pixels, so
  // the pass goes on for the sake of other outputs.
  EXPECT_EQ(Render(resumed, window, window, 32, source), 3 * 2);
  EXPECT_EQ(
      Errors("[driver_exr] resumed: append specified, but image topologies do not match. Not saving to " +
             Path("resumed.exr")),
      1);
  // Comparing bytes catches a file that was reopened and rewritten with the same pixels.
  EXPECT_EQ(FileBytes(Path("resumed.exr")), before);
}

TEST_F(FileDriverTest, AppendWithoutAnOldFileRendersEverything) {
  KtNode* exr = MakeDriver("driver_exr", "fresh.exr");
  KiNodeSetBool(exr, "append", true);
  Bind(exr, kBeauty, 16);
  // With no file to resume from, "append" starts a new one and none of the 2 * 2 buckets is
  // skipped.
  EXPECT_EQ(Render(exr, Box(0, 0, 31, 31), Box(0, 0, 31, 31), 16, BeautySource), 4);
  // The last component of the last pixel, so the final bucket and the final channel both reached
  // the file.
  EXPECT_EQ(ReadImage(Path("fresh.exr")).at(31, 31, "N.Z"), Wave(31, 31, 7));
}

// What keeps a driver from writing its file: the message, and a driver that writes nothing
// but lets every bucket be rendered.
TEST_F(FileDriverTest, FailedOpensLeaveTheDriverInert) {
  struct Case {
    const char* type;
    std::string file;
    std::function<void(KtNode*)> set;
    std::string message;  // the start of the error
  };
  const Case kCases[] = {
      {"driver_exr", "/nonexistent-dir/x.exr", nullptr,
       "[driver_exr] /nonexistent-dir/x: can't create file \"/nonexistent-dir/x.exr\": "},
      {"driver_png", "/nonexistent-dir/y", nullptr,
       "[driver_png] /nonexistent-dir/y: can't create file \"/nonexistent-dir/y.png\": "},
      {"driver_exr", "scan.exr",
       [](KtNode* n) { KiNodeSetBool(n, "tiled", false), KiNodeSetBool(n, "append", true); },
       "[driver_exr] scan: append is only supported for tiled images ("},
      {"driver_tiff", "tscan.tif", [](KtNode* n) { KiNodeSetBool(n, "append", true); },
       "[driver_tiff] tscan: append is only supported for tiled images ("},
  };
  for (const Case& c : kCases) {
    // Drops the lines of the previous case, so that the count of one error belongs to this driver
    // alone.
    Forget();
    // MakeDriver would place the file in the temporary directory, where it could be created.
    // Absolute paths are therefore set up here by hand, with the same steps and the name again cut
    // at the first dot.
    KtNode* driver = c.file[0] == '/' ? KiNode(c.type) : MakeDriver(c.type, c.file);
    if (c.file[0] == '/') {
      KiNodeSetStr(driver, "name", c.file.substr(0, c.file.find('.')).c_str());
      KiNodeSetStr(driver, "filename", c.file.c_str());
      InitializeNode(driver);
    }
    if (c.set) c.set(driver);
    Bind(driver, {{"RGBA", KI_TYPE_RGBA}}, 16);
    // 20 by 20 pixels in buckets of 16 make 2 * 2 buckets, all of them still wanted.
    EXPECT_EQ(Render(driver, Box(0, 0, 19, 19), Box(0, 0, 19, 19), 16, BeautySource), 4) << c.message;
    int errors = 0;
    // Only the start of the text is compared, because what follows gives the reason and may differ
    // between systems.
    for (const LoggedLine& l : CapturedLines())
      errors += l.severity == KI_SEVERITY_ERROR && l.text.rfind(c.message, 0) == 0;
    EXPECT_EQ(errors, 1) << c.message;
    EXPECT_EQ(Logged(KI_SEVERITY_INFO, "[" + std::string(c.type) + "] writing file `" + c.file + "'"), 0);
  }
}

TEST_F(FileDriverTest, ExrAovNamesHaveLimits) {
  // Each name is one character over a limit: 31 against the 30 that draw a warning, and 254
  // against the 253 that a file can hold.
  const std::string long_name(31, 'l'), too_long(254, 't');
  KtNode* exr = MakeDriver("driver_exr", "names.exr");
  Bind(exr, {{long_name.c_str(), KI_TYPE_FLOAT}, {"Z", KI_TYPE_FLOAT}}, 16);
  Render(exr, Box(0, 0, 7, 7), Box(0, 0, 7, 7), 16, [](size_t, int, int, uint8_t* out) { Store(out, 2.0f); });
  EXPECT_EQ(
      Warnings("[driver_exr] output AOV \"" + long_name +
               "\" has a long name, file will not be accepted by older EXR readers (31 given, 30 allowed)"),
      1);
  // The warning does not shorten the name: the channel is found under all 31 characters.
  EXPECT_EQ(ReadImage(Path("names.exr")).at(7, 7, long_name), 2.0f);

  KtNode* refused = MakeDriver("driver_exr", "refused.exr");
  Bind(refused, {{too_long.c_str(), KI_TYPE_FLOAT}}, 16);
  Render(refused, Box(0, 0, 7, 7), Box(0, 0, 7, 7), 16,
         [](size_t, int, int, uint8_t* out) { Store(out, 2.0f); });
  EXPECT_EQ(Errors("[driver_exr] unable to output AOV \"" + too_long +
                   "\" to EXR format, name is too long (254 given, 253 allowed)"),
            1);
  // The refused output was the only one, and no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(Path("refused.exr")));
}

// TIFF "int32" spreads [0, 1] over the 32-bit range; integers keep their bits and booleans are
// 0 or 1.
TEST_F(FileDriverTest, Tiff32BitHoldsEveryOutputType) {
  const struct {
    const char* file;
    uint8_t type;
    std::vector<uint32_t> input;  // raw bits of the pixel value
    std::vector<uint32_t> expected;
  } kCases[] = {
      {"rgb32.tif", KI_TYPE_RGB, {0x3F000000u, 0xBF800000u, 0x40000000u}, {2147483648u, 0u, 4294967295u}},
      {"id32.tif", KI_TYPE_INT, {0xDEADBEEFu}, {0xDEADBEEFu}},
      {"bool32.tif", KI_TYPE_BOOLEAN, {1u}, {1u}},
  };
  for (const auto& c : kCases) {
    KtNode* tiff = MakeDriver("driver_tiff", c.file);
    KiNodeSetStr(tiff, "format", "int32");
    Bind(tiff, {{"X", c.type}}, 16);
    Render(tiff, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, [&](size_t, int, int, uint8_t* out) {
      // A boolean takes one byte a pixel in the filtered buffer, so copying a whole 32-bit word
      // would run into the next pixel and, at the last one, past the bucket.
      if (c.type == KI_TYPE_BOOLEAN) return Store(out, uint8_t(c.input[0]));
      std::memcpy(out, c.input.data(), 4 * c.input.size());
    });
    const ReadImage image(Path(c.file), OIIO::TypeDesc::UINT32);
    ASSERT_TRUE(image.ok) << c.file;
    ASSERT_EQ(image.spec.nchannels, int(c.expected.size())) << c.file;
    EXPECT_EQ(image.spec.format, OIIO::TypeDesc::UINT32) << c.file;
    for (size_t k = 0; k < c.expected.size(); ++k)
      EXPECT_EQ(image.bits(3, 2, int(k)), c.expected[k]) << c.file;
  }
}

TEST_F(FileDriverTest, CustomAttributesReachTheHeader) {
  KtNode* exr = MakeDriver("driver_exr", "attributes.exr");
  // Each line is a type, a name and the value. The first five are valid; the last three fail in
  // different ways: no value, a type that is not supported and one number where POINT2 needs two.
  const char* lines[] = {"INT frame 12",
                         "STRING comment \"alpha beta\"",
                         "STRING note a b c",
                         "POINT2 offset2 1.5 -2",
                         "MATRIX m 1 0 0 0 0 2 0 0 0 0 3 0 0 0 0 1",
                         "FLOAT gain",
                         "VECTOR dir 1 2 3",
                         "POINT2 offset 1"};
  KtArray* array = KiArrayAllocate(uint32_t(std::size(lines)), 1, KI_TYPE_STRING);
  for (uint32_t i = 0; i < std::size(lines); ++i) KiArraySetStr(array, i, lines[i]);
  KiNodeSetArray(exr, "custom_attributes", array);
  Bind(exr, {{"RGBA", KI_TYPE_RGBA}}, 16);
  Render(exr, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, BeautySource);
  const ReadImage image(Path("attributes.exr"));
  // The bad lines cost only their own attributes; the file is written all the same.
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.spec.get_int_attribute("frame"), 12);
  EXPECT_EQ(image.spec.get_string_attribute("comment"), "alpha beta");
  // Without quotes the rest of the line is the value, blanks included; in "comment" the quotes are
  // taken off.
  EXPECT_EQ(image.spec.get_string_attribute("note"), "a b c");
  EXPECT_EQ(image.spec.get_string_attribute("compression"), "zip");
  // A search that may match only at position 0 tests the beginning: the version and a blank come
  // first, and what follows is left open.
  EXPECT_EQ(std::string(image.spec.get_string_attribute("kivrel")).rfind(KI_VERSION " ", 0), 0u);
  const OIIO::ParamValue* offset = image.spec.find_attribute("offset2");
  ASSERT_NE(offset, nullptr);
  ASSERT_EQ(offset->type().basetype, OIIO::TypeDesc::FLOAT);
  // The size is in bytes, two floats of four, so the check holds whether the value is stored as a
  // pair or as an array of two.
  ASSERT_EQ(offset->type().size(), 8u);
  EXPECT_EQ(static_cast<const float*>(offset->data())[0], 1.5f);
  EXPECT_EQ(static_cast<const float*>(offset->data())[1], -2.0f);
  const OIIO::ParamValue* m = image.spec.find_attribute("m");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->type(), OIIO::TypeMatrix);
  // Element 5 of the 16 is row 1, column 1, where the line has its 2, so it shows that the numbers
  // were taken in order.
  EXPECT_EQ(static_cast<const float*>(m->data())[5], 2.0f);
  EXPECT_EQ(image.spec.find_attribute("gain"), nullptr);
  EXPECT_EQ(image.spec.find_attribute("dir"), nullptr);
  EXPECT_EQ(image.spec.find_attribute("offset"), nullptr);
  EXPECT_EQ(Warnings("[driver_exr] attributes: malformed line \"FLOAT gain\" in custom attributes"), 1);
  EXPECT_EQ(Warnings("[driver_exr] attributes: unsupported type VECTOR for custom attribute dir"), 1);
  EXPECT_EQ(
      Warnings("[driver_exr] attributes: incorrect number of arguments for custom attribute offset of type "
               "POINT2"),
      1);
}

TEST_F(FileDriverTest, ChannelNamesFollowTheOutputs) {
  const struct {
    const char* file;
    std::vector<BoundOutput> outputs;
    bool preserve;
    std::vector<std::string> channels;
    std::string warning;
  } kCases[] = {
      {"layers.exr",
       {{"diffuse", KI_TYPE_RGB}, {"Z", KI_TYPE_FLOAT}},
       false,
       {"diffuse.R", "diffuse.G", "diffuse.B", "Z"},
       ""},
      {"single.exr", {{"diffuse", KI_TYPE_RGB}}, false, {"R", "G", "B"}, ""},
      {"kept.exr", {{"diffuse", KI_TYPE_RGB}}, true, {"diffuse.R", "diffuse.G", "diffuse.B"}, ""},
      {"alpha.exr",
       {{"RGBA", KI_TYPE_RGBA}, {"A", KI_TYPE_FLOAT}},
       false,
       {"R", "G", "B", "A"},
       "alpha channel already exists, skipping AOV \"A\" of type FLOAT in file `"},
      {"clash.exr",
       {{"RGB", KI_TYPE_RGB}, {"RGBA", KI_TYPE_RGBA}},
       false,
       {"R", "G", "B", "A"},
       "AOV \"RGBA\" of type RGBA overwrites channel \"R\", \"G\", \"B\" in file `"},
      {"twice.exr",
       {{"P", KI_TYPE_POINT}, {"P", KI_TYPE_POINT}},
       true,
       {"P.X", "P.Y", "P.Z"},
       "ignoring duplicate AOV \"P\" of type POINT in file `"},
  };
  for (const auto& c : kCases) {
    Forget();
    KtNode* exr = MakeDriver("driver_exr", c.file);
    KiNodeSetBool(exr, "preserve_layer_name", c.preserve);
    Bind(exr, c.outputs, 16);
    Render(exr, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, [this](size_t o, int, int, uint8_t* out) {
      const float v[4] = {0.25f, 0.5f, 0.75f, 1.0f};
      // The four floats serve every type: the element size cuts them to 12 bytes for RGB or POINT
      // and to 4 for FLOAT.
      std::memcpy(out, v, set_.entries[o].element_size);
    });
    const ReadImage image(Path(c.file));
    ASSERT_TRUE(image.ok) << c.file;
    std::vector<std::string> channels(image.spec.channelnames.begin(), image.spec.channelnames.end());
    // Both lists are sorted, because the reader may return the channels in an order of its own;
    // only the set of names matters.
    std::sort(channels.begin(), channels.end());
    std::vector<std::string> expected = c.channels;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(channels, expected) << c.file;
    // MakeDriver names the node after the file up to its first dot, and messages begin with that
    // name.
    const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
    if (!c.warning.empty()) {
      EXPECT_EQ(Warnings("[driver_exr] " + stem + ": " + c.warning + Path(c.file) + "'"), 1) << c.file;
    }
  }
}

TEST_F(FileDriverTest, AlphaTakenOverByALaterRgba) {
  KtNode* exr = MakeDriver("driver_exr", "over.exr");
  Bind(exr, {{"mask", KI_TYPE_RGBA}, {"RGBA", KI_TYPE_RGBA}}, 16);
  Render(exr, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, BeautySource);
  EXPECT_EQ(
      Warnings("[driver_exr] over: overwriting existing alpha channel \"mask.A\" using AOV \"RGBA\" of type "
               "RGBA in file `" +
               Path("over.exr") + "'"),
      1);
  const ReadImage image(Path("over.exr"));
  // Nothing is dropped: the four "mask" channels stay beside the four plain ones. Only the role of
  // alpha moves, from "mask.A" to "A".
  EXPECT_EQ(image.spec.nchannels, 8);
  EXPECT_EQ(image.spec.channelnames[size_t(image.spec.alpha_channel)], "A");
}

// A FLOAT output "A" before an RGBA output: the RGBA's alpha takes the channel over, so the
// file holds each name once, with the RGBA's values, and an interrupted render resumes from it.
TEST_F(FileDriverTest, AnAlphaChannelTakenOverIsWrittenOnceAndResumes) {
  const KtBBox2 window = Box(0, 0, 39, 39);
  const std::vector<BoundOutput> outputs = {{"A", KI_TYPE_FLOAT}, {"RGBA", KI_TYPE_RGBA}};
  const PixelSource source = [](size_t o, int x, int y, uint8_t* out) {
    // Wave's channel 3 stays above 0.8 in this window, so a -1 in the file would show that the
    // FLOAT output had won the channel.
    if (o == 0) return Store(out, -1.0f);
    float v[4] = {Wave(x, y, 0), Wave(x, y, 1), Wave(x, y, 2), Wave(x, y, 3)};
    Store(out, v);
  };
  KtNode* exr = MakeDriver("driver_exr", "shared.exr");
  Bind(exr, outputs, 16);
  // The window has 3 * 3 buckets. Four are written before the stop, which leaves five for the
  // resumed pass.
  EXPECT_EQ(Render(exr, window, window, 16, source, 4), 4);
  EXPECT_EQ(
      Warnings("[driver_exr] shared: overwriting existing alpha channel \"A\" using AOV \"RGBA\" of type "
               "RGBA in file `" +
               Path("shared.exr") + "'"),
      1);
  KiNodeSetBool(exr, "append", true);
  // Clears the log of the first pass, so that the check below sees the resumed one alone.
  Forget();
  EXPECT_EQ(Render(exr, window, window, 16, source), 9 - 4);
  // Warnings may appear again, but an error would mean that the file could not be resumed, for
  // instance because its channels no longer matched the outputs.
  for (const LoggedLine& l : CapturedLines()) EXPECT_LT(l.severity, KI_SEVERITY_ERROR) << l.text;
  const ReadImage image(Path("shared.exr"));
  ASSERT_TRUE(image.ok);
  std::vector<std::string> channels(image.spec.channelnames.begin(), image.spec.channelnames.end());
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"A", "B", "G", "R"}));
  EXPECT_EQ(image.spec.channelnames[size_t(image.spec.alpha_channel)], "A");
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      ASSERT_EQ(image.at(x, y, "A"), Wave(x, y, 3)) << x << "," << y;
      ASSERT_EQ(image.at(x, y, "R"), Wave(x, y, 0)) << x << "," << y;
    }
}

TEST_F(FileDriverTest, FileNamesGetTheDriversExtension) {
  // The dot in this directory's name must not be taken for the start of an extension:
  // "dir.old/beauty" still gets ".png".
  std::filesystem::create_directories(Path("dir.old"));
  const struct {
    const char* type;
    const char* name;
    const char* written;
    const char* format;
  } kCases[] = {
      {"driver_png", "beauty", "beauty.png", "png"},
      {"driver_png", "dir.old/beauty", "dir.old/beauty.png", "png"},
      {"driver_tiff", "beauty.exr", "beauty.exr", "tiff"},
      {"driver_jpeg", "photo", "photo.jpg", "jpeg"},
  };
  for (const auto& c : kCases) {
    KtNode* driver = KiNode(c.type);
    KiNodeSetStr(driver, "filename", Path(c.name).c_str());
    InitializeNode(driver);
    Bind(driver, {{"RGBA", KI_TYPE_RGBA}}, 16);
    Render(driver, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, BeautySource);
    auto in = OIIO::ImageInput::open(Path(c.written));
    ASSERT_TRUE(in) << c.written;
    EXPECT_STREQ(in->format_name(), c.format) << c.written;
    // From an RGBA output the TIFF keeps the alpha as a fourth channel, while PNG and JPEG files
    // get the three colours.
    EXPECT_EQ(in->spec().nchannels, std::string(c.format) == "tiff" ? 4 : 3) << c.written;
    KiNodeDestroy(driver);
  }
}

TEST_F(FileDriverTest, PaddedTiffCannotBeTiled) {
  KtNode* tiff = MakeDriver("driver_tiff", "padtile.tif");
  KiNodeSetBool(tiff, "tiled", true);
  KiNodeSetBool(tiff, "output_padded", true);
  Bind(tiff, {{"RGBA", KI_TYPE_RGBA}}, 16);
  // The region covers columns 16 to 47 and rows 0 to 15 of a display 64 by 32.
  Render(tiff, Box(0, 0, 63, 31), Box(16, 0, 47, 15), 16, BeautySource);
  EXPECT_EQ(
      Warnings("[driver_tiff] `padtile': cannot write padded cropped-image in tiled-format -- disabling "
               "tiling on \"" +
               Path("padtile.tif") + "\""),
      1);
  // The driver switches the parameter off on the node itself, so the change outlasts this render.
  EXPECT_FALSE(KiNodeGetBool(tiff, "tiled"));
  const ReadImage image(Path("padtile.tif"));
  EXPECT_EQ(image.spec.tile_width, 0);
  EXPECT_EQ(image.spec.width, 64);
  // Column 15 is the last one left of the region and, in the next line, row 16 the first one below
  // it; both must be padding.
  EXPECT_EQ(image.at(15, 3, "R"), 0.0f);
  EXPECT_EQ(image.at(20, 16, "R"), 0.0f);
  // Wave is 0.2387 here, or code 60.9. Dither may move a code by one, hence the tolerance.
  EXPECT_NEAR(image.at(20, 3, "R") * 255.0f, std::round(255.0f * Wave(20, 3, 0)), 1.0f);
}

// At 8 bits a colour is divided by its alpha before quantization; the file says so.
TEST_F(FileDriverTest, TiffUnpremultipliesAtEightBits) {
  KtNode* tiff = MakeDriver("driver_tiff", "straight.tif");
  KiNodeSetBool(tiff, "unpremult_alpha", true);
  // 0.5 falls halfway between two codes, and dither would make the exact checks below depend on
  // the pixel.
  KiNodeSetBool(tiff, "dither", false);
  Bind(tiff, {{"RGBA", KI_TYPE_RGBA}}, 16);
  Render(tiff, Box(0, 0, 3, 3), Box(0, 0, 3, 3), 16, [](size_t, int, int, uint8_t* out) {
    // Divided by the alpha of 0.5 the colours become 0.5, 0.25 and 0. The alpha itself is stored
    // as it is.
    float v[4] = {0.25f, 0.125f, 0.0f, 0.5f};
    Store(out, v);
  });
  auto in = OIIO::ImageInput::open(Path("straight.tif"));
  ASSERT_TRUE(in);
  uint8_t pixels[4 * 4 * 4];
  // By default the image library multiplies straight colours by their alpha when it reads them,
  // which would bring red back to about 64.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the values as stored
  in = OIIO::ImageInput::open(Path("straight.tif"), &config);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, pixels));
  EXPECT_EQ(pixels[0], 128);  // 0.5 * 255 + 0.5
  // 0.25 * 255 is 63.75, rounded to 64; without the division it would be 32.
  EXPECT_EQ(pixels[1], 64);
  EXPECT_EQ(pixels[2], 0);
  EXPECT_EQ(pixels[3], 128);
}

// A format without negative origins gets the overscan shifted into the file.
TEST_F(FileDriverTest, NegativeOriginIsShiftedIntoTheFile) {
  KtNode* tiff = MakeDriver("driver_tiff", "overscan.tif");
  KiNodeSetStr(tiff, "format", "float32");
  Bind(tiff, {{"RGB", KI_TYPE_RGB}}, 16);
  // The data window reaches ten columns to the left of the display, so it is 110 pixels wide.
  Render(tiff, Box(0, 0, 99, 99), Box(-10, 0, 99, 99), 16, [](size_t, int x, int y, uint8_t* out) {
    float v[3] = {float(x), float(y), 1.0f};
    Store(out, v);
  });
  const ReadImage image(Path("overscan.tif"));
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.spec.x, 0);
  EXPECT_EQ(image.spec.width, 110);
  // The display window grows with the shift and takes in the overscan.
  EXPECT_EQ(image.spec.full_width, 110);
  // Red holds the image's x: file column 0 is image column -10, and column 109 is image column 99.
  // The pixels only move; none are lost.
  EXPECT_EQ(image.at(0, 0, "R"), -10.0f);
  EXPECT_EQ(image.at(109, 99, "R"), 99.0f);
  EXPECT_EQ(image.at(109, 99, "G"), 99.0f);
}

// The dither of a file pixel depends on where it lies in the buffer that is written: the image
// less its origin for scanline files, the tile for tiled ones.
TEST_F(FileDriverTest, DitherFollowsBufferCoordinates) {
  const struct {
    const char* file;
    bool tiled;
    KtBBox2 data;
  } kCases[] = {{"crop.tif", false, Box(50, 50, 99, 81)}, {"tiles.tif", true, Box(0, 0, 47, 31)}};
  for (const auto& c : kCases) {
    KtNode* tiff = MakeDriver("driver_tiff", c.file);
    KiNodeSetBool(tiff, "tiled", c.tiled);
    Bind(tiff, {{"RGB", KI_TYPE_RGB}}, 16);
    Render(tiff, Box(0, 0, 199, 99), c.data, 16, [](size_t, int, int, uint8_t* out) {
      float v[3] = {0.5f, 0.5f, 0.5f};
      Store(out, v);
    });
    const ReadImage image(Path(c.file));
    ASSERT_TRUE(image.ok) << c.file;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48; ++x) {
        // In the tiled file pixel (17, 20) is (1, 4) of its tile, so the pattern starts anew in
        // each tile. In the cropped file pixel (0, 0) counts as the origin, although it is (50,
        // 50) of the image.
        const int bx = c.tiled ? x % 16 : x, by = c.tiled ? y % 16 : y;
        for (int channel = 0; channel < 3; ++channel)
          ASSERT_EQ(Code(image, x, y, kBeautyChannels[channel], 255),
                    KiQuantize8bit(bx, by, channel, 0.5f, true))
              << c.file << " " << x << "," << y;
      }
  }
}

// Options that a file cannot honour are dropped with a warning; the file is still written.
TEST_F(FileDriverTest, UnsupportedOptionsAreIgnoredWithAWarning) {
  const struct {
    const char* type;
    const char* file;
    std::function<void(KtNode*)> set;
    std::string warning;  // before the file name
    std::string after;
  } kCases[] = {
      {"driver_exr", "crop.exr", [](KtNode* n) { KiNodeSetBool(n, "autocrop", true); },
       "[driver_exr] crop: autocrop is only supported for non-tiled images, disabling on: ", ""},
      {"driver_tiff", "deep.tif",
       [](KtNode* n) { KiNodeSetStr(n, "format", "int16"), KiNodeSetBool(n, "unpremult_alpha", true); },
       "[driver_tiff] deep: ignoring unpremult_alpha on file \"", "\" (color-depth greater than 8-bit)"},
  };
  for (const auto& c : kCases) {
    KtNode* driver = MakeDriver(c.type, c.file);
    c.set(driver);
    Bind(driver, {{"RGBA", KI_TYPE_RGBA}}, 16);
    Render(driver, Box(0, 0, 19, 9), Box(0, 0, 19, 9), 16, BeautySource);
    EXPECT_EQ(Warnings(c.warning + Path(c.file) + c.after), 1) << c.file;
    const ReadImage image(Path(c.file));
    // All 20 columns are there, so the EXR was not cropped.
    EXPECT_EQ(image.spec.width, 20) << c.file;
    // The colours were left multiplied by alpha, so the header must not claim otherwise, or a
    // reader would multiply them a second time.
    EXPECT_FALSE(image.spec.get_int_attribute("oiio:UnassociatedAlpha")) << c.file;
  }
}
}  // namespace
}  // namespace kivrel::testing
