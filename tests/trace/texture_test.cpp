#include <OpenImageIO/deepdata.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/finishes_within.h"
#include "core/mem_pool.h"
#include "core/stderr_capture.h"
#include "scene/options.h"
#include "texture_fixture.h"
#include "trace/texture_memo.h"
#include "trace/texture_system.h"

namespace kivrel::testing {
namespace {

void ExpectColor(const KtRGBA& c, const KtRGBA& want, float tolerance, const std::string& what) {
  EXPECT_NEAR(c.r, want.r, tolerance) << what;
  EXPECT_NEAR(c.g, want.g, tolerance) << what;
  EXPECT_NEAR(c.b, want.b, tolerance) << what;
  EXPECT_NEAR(c.a, want.a, tolerance) << what;
}

using HandlePtr = std::unique_ptr<KtTextureHandle, void (*)(KtTextureHandle*)>;
HandlePtr Handle(const std::string& path) {
  return {KiTextureHandleCreate(path.c_str()), KiTextureHandleDestroy};
}

TEST_F(TextureTest, ClosestFilterReadsTexelsAtUAndOneMinusVByNameAndByHandle) {
  const std::string path = WriteImage("texels.tif", OIIO::TypeUInt8);
  HandlePtr handle = Handle(path);
  for (int j = 0; j < kTexHeight; ++j)
    for (int i = 0; i < kTexWidth; ++i) {
      const KtRGB t = Texel(i, j);
      const KtRGBA want{t.r, t.g, t.b, 1};  // the file has no alpha: the fill
      bool by_name = false, by_handle = false;
      const std::string at = "texel " + std::to_string(i) + "," + std::to_string(j);
      ExpectColor(KiTextureAccess(At(i, j), path.c_str(), &params_, &by_name), want, 1e-6f, at + " by name");
      ExpectColor(KiTextureHandleAccess(At(i, j), handle.get(), &params_, &by_handle), want, 1e-6f, at);
      EXPECT_TRUE(by_name && by_handle) << at;
    }
  EXPECT_EQ(TextureErrors(), 0);
}

TEST_F(TextureTest, ParametersMoveTheCoordinates) {
  const std::string path = WriteImage("moved.tif", OIIO::TypeUInt8);
  const struct {
    const char* what;
    void (*set)(KtTextureParams&);
    int i, j;  // the texel that the lookup at texel (1, 0) reads
  } kCases[] = {
      {"flip_s", [](KtTextureParams& p) { p.flip_s = 1; }, 2, 0},
      {"flip_t", [](KtTextureParams& p) { p.flip_t = 1; }, 1, 1},
      {"scale_s 3, periodic", [](KtTextureParams& p) { p.scale_s = 3; }, 0, 0},
      {"scale_s 3, clamp", [](KtTextureParams& p) { p.scale_s = 3, p.wrap_s = 2; }, 3, 0},
      {"single_channel", [](KtTextureParams& p) { p.single_channel = 1; }, -1, 0},
  };
  for (const auto& c : kCases) {
    KtTextureParams p = params_;
    c.set(p);
    const KtRGBA got = KiTextureAccess(At(1, 0), path.c_str(), &p, nullptr);
    const KtRGB t = c.i < 0 ? KtRGB{Texel(1, 0).r, Texel(1, 0).r, Texel(1, 0).r} : Texel(c.i, c.j);
    ExpectColor(got, {t.r, t.g, t.b, 1}, 1e-6f, c.what);
  }
}

// Points that blurred rays reach are filtered bilinearly whatever the caller asked: halfway
// between two texels gives their mean.
TEST_F(TextureTest, BlurredPointsFilterBilinearly) {
  SetOption("texture_diffuse_blur", 0);
  SetOption("texture_glossy_blur", 0);
  const std::string path = WriteImage("blurred.tif", OIIO::TypeUInt8);
  const struct {
    const char* what;
    uint8_t diffuse, glossy, kind;
    bool bilinear;
  } kCases[] = {
      {"camera", 0, 0, KI_CTX_SURFACE, false},
      {"diffuse", 1, 0, KI_CTX_SURFACE, true},
      {"glossy", 0, 2, KI_CTX_SURFACE, true},
      {"volume", 0, 0, KI_CTX_VOLUME, true},
      {"fast opacity", 0, 0, KI_CTX_FAST_OPACITY, true},
  };
  for (const auto& c : kCases) {
    KtShaderGlobals* sg = At(0, 0);
    sg->u = 0.25f + 1e-4f;  // just inside texel 1
    sg->diffuse_depth = c.diffuse, sg->glossy_depth = c.glossy, sg->context_kind = c.kind;
    const float r = KiTextureAccess(sg, path.c_str(), &params_, nullptr).r;
    const float want = c.bilinear ? (Texel(0, 0).r + Texel(1, 0).r) / 2 : Texel(1, 0).r;
    EXPECT_NEAR(r, want, 2e-3f) << c.what;
    sg->diffuse_depth = sg->glossy_depth = 0, sg->context_kind = KI_CTX_SURFACE;
  }
}

TEST_F(TextureTest, AHandleWarnsOnceOfNonFiniteTexels) {
  KiNodeSetBool(KiUniverseGetOptions(), "texture_automip", false);
  const std::string path = Path("nan.exr");
  std::vector<float> pixels(kTexWidth * kTexHeight * 3, __builtin_inff());
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(kTexWidth, kTexHeight, 3, OIIO::TypeFloat)) &&
              out->write_image(OIIO::TypeFloat, pixels.data()) && out->close());
  HandlePtr handle = Handle(path);
  bool ok = false;
  KiTextureHandleAccess(At(0, 0), handle.get(), &params_, &ok);
  KiTextureHandleAccess(At(1, 0), handle.get(), &params_, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Warnings("[texturesys] found NaN/inf (filename = \"" + path + "\")"), 1);
}

TEST_F(TextureTest, GammaRaisesIntegerFilesOnly) {
  SetOption("texture_gamma", 2.2f);
  const std::string bytes = WriteImage("bytes.tif", OIIO::TypeUInt8, 4);
  const std::string floats = WriteImage("floats.exr", OIIO::TypeFloat, 4);
  HandlePtr byte_handle = Handle(bytes), float_handle = Handle(floats);
  const KtRGB t = Texel(2, 1);
  const KtRGBA raised{std::pow(t.r, 2.2f), std::pow(t.g, 2.2f), std::pow(t.b, 2.2f), 0.5f};
  const KtRGBA plain{t.r, t.g, t.b, 0.5f};
  ExpectColor(KiTextureAccess(At(2, 1), bytes.c_str(), &params_, nullptr), raised, 2e-3f, "8-bit by name");
  ExpectColor(KiTextureHandleAccess(At(2, 1), byte_handle.get(), &params_, nullptr), raised, 2e-3f, "8-bit");
  ExpectColor(KiTextureAccess(At(2, 1), floats.c_str(), &params_, nullptr), plain, 1e-6f, "float by name");
  ExpectColor(KiTextureHandleAccess(At(2, 1), float_handle.get(), &params_, nullptr), plain, 1e-6f, "float");
  EXPECT_GT(std::fabs(raised.r - plain.r), 0.05f) << "the case must tell the two apart";
}

// The memo of a shading point must tell lookups apart by everything that changes the result.
TEST_F(TextureTest, LookupsThatDifferInFillDiffer) {
  const std::string path = WriteImage("fill.tif", OIIO::TypeUInt8);
  HandlePtr handle = Handle(path);
  KtShaderGlobals* sg = At(0, 0);
  KtTextureParams half = params_;
  half.fill = 0.25f;
  EXPECT_EQ(KiTextureAccess(sg, path.c_str(), &params_, nullptr).a, 1.0f);
  EXPECT_EQ(KiTextureAccess(sg, path.c_str(), &half, nullptr).a, 0.25f);
  EXPECT_EQ(KiTextureHandleAccess(sg, handle.get(), &params_, nullptr).a, 1.0f);
  EXPECT_EQ(KiTextureHandleAccess(sg, handle.get(), &half, nullptr).a, 0.25f);
}

TEST_F(TextureTest, BadFilesGiveTheErrorColourAndTheirMessage) {
  const std::string good = WriteImage("whole.tif", OIIO::TypeUInt8);
  std::filesystem::resize_file(good, std::filesystem::file_size(good) / 2);
  const std::string cases[] = {Path("missing.tif"), good, WriteText("text.tif", "these are not pixels\n")};
  for (const std::string& path : cases) {
    Forget();
    bool ok = true;
    ExpectColor(KiTextureAccess(At(1, 1), path.c_str(), &params_, &ok), {1, 0, 0, 1}, 0, path + " quiet");
    EXPECT_FALSE(ok);
    EXPECT_EQ(TextureErrors(), 0) << path << ": a success pointer keeps it silent";
    KiTextureInvalidate(path.c_str());
    ExpectColor(KiTextureAccess(At(2, 1), path.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, path);
    EXPECT_EQ(TextureErrors(), 1) << path;
    EXPECT_TRUE(SomeErrorNames(path)) << path;
    KiTextureAccess(At(2, 1), path.c_str(), &params_, nullptr);
    EXPECT_EQ(TextureErrors(), 1) << path << ": the memo answers the repeat";
  }
}

// A FIFO or a device would hold the reader in the image library for ever, and every other
// thread waiting for the same file with it: such files are refused before they are opened,
// and answer as a missing file does, with one error that names the file.
TEST_F(TextureTest, FifosAndDevicesAreRefusedBeforeTheyOpen) {
  const std::string fifo = Path("fifo.tif");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteImage("plain.tif", OIIO::TypeUInt8);
  // Found through the search path as well as by its own name.
  KiNodeSetStr(KiUniverseGetOptions(), "texture_searchpath", dir_.c_str());
  ApplyTextureCacheSettings(*g_options, 100);
  const struct {
    std::string name, path;
  } kCases[] = {
      {fifo, fifo}, {"fifo.tif", fifo}, {"/dev/zero", "/dev/zero"}, {"/dev/urandom", "/dev/urandom"}};
  const std::string error = "[texturesys] not a regular file (filename = \"%s\")";
  for (const auto& c : kCases) {
    FinishesWithin(std::chrono::seconds(20), "looking up " + c.name, [&] {
      Forget();
      KiTextureInvalidate(c.name.c_str());
      bool ok = true;
      ExpectColor(KiTextureAccess(At(1, 1), c.name.c_str(), &params_, &ok), {1, 0, 0, 1}, 0, c.name);
      EXPECT_FALSE(ok);
      EXPECT_EQ(TextureErrors(), 0) << c.name << ": a success pointer keeps it silent";
      for (int i = 0; i < 3; ++i)
        ExpectColor(KiTextureAccess(At(i, 0), c.name.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, c.name);
      HandlePtr handle = Handle(c.name);
      ExpectColor(KiTextureHandleAccess(At(0, 1), handle.get(), &params_, nullptr), {1, 0, 0, 1}, 0, c.name);
      unsigned width = 0, height = 0;
      EXPECT_FALSE(KiTextureGetResolution(c.name.c_str(), &width, &height));
      EXPECT_EQ(KiTextureGetChannelName(c.name.c_str(), 0), nullptr);
      std::vector<uint8_t> image(64);
      EXPECT_FALSE(KiTextureLoad(KtString(c.name.c_str()), false, 0, image.data()));
      EXPECT_EQ(TextureErrors(), 1) << c.name;
      char text[256];
      std::snprintf(text, sizeof text, error.c_str(), c.path.c_str());
      EXPECT_EQ(Errors(text), 1) << c.name;
    });
  }
  // A regular file in the same folder is read as ever.
  bool ok = false;
  ExpectColor(KiTextureAccess(At(1, 1), "plain.tif", &params_, &ok),
              {Texel(1, 1).r, Texel(1, 1).g, Texel(1, 1).b, 1}, 1e-6f, "plain");
  EXPECT_TRUE(ok);
}

// The image library's texture cache reads no deep image, and its opening of one has crashed: a
// deep OpenEXR file is refused before it opens, with one error.
TEST_F(TextureTest, ADeepFileIsRefusedWithOneError) {
  const std::string path = Path("deep.exr");
  OIIO::ImageSpec spec(kTexWidth, kTexHeight, 2, OIIO::TypeFloat);
  spec.channelnames = {"A", "Z"};
  spec.deep = true;
  OIIO::DeepData deep(spec);
  for (int64_t p = 0; p < int64_t(kTexWidth) * kTexHeight; ++p) {
    deep.set_samples(p, 1);
    deep.set_deep_value(p, 0, 0, 1.0f);
    deep.set_deep_value(p, 1, 0, 2.0f);
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec) && out->write_deep_image(deep) && out->close()) << path;
  ExpectColor(KiTextureAccess(At(1, 1), path.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, "deep");
  EXPECT_EQ(TextureErrors(), 1);
  EXPECT_EQ(Errors("[texturesys] deep OpenEXR file: a texture is a flat image (filename = \"" + path + "\")"),
            1);
}

// A PNG cut short or damaged would make the PNG library print its own lines beside ours: it is
// refused before it opens, with one error that names the file and says what is wrong, and a
// whole PNG is read as ever.
TEST_F(TextureTest, APngCutShortOrDamagedIsOneErrorAndNothingElse) {
  const std::string whole = WriteImage("whole.png", OIIO::TypeUInt8);
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t idat = bytes.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string flipped = bytes;
  flipped[idat + 6] = char(flipped[idat + 6] ^ 0x10);
  const struct {
    const char* name;
    std::string bytes;
    const char* cause;
  } kCases[] = {
      {"inside.png", bytes.substr(0, idat + 10), "PNG file cut short: it ends inside its IDAT chunk"},
      {"before_end.png", bytes.substr(0, bytes.size() - 12),
       "PNG file cut short: it ends before its IEND chunk"},
      {"flipped.png", flipped, "damaged PNG file: its IDAT chunk fails its CRC"},
  };
  for (const auto& c : kCases) {
    const std::string path = WriteText(c.name, c.bytes);
    Forget();
    StderrCapture stderr_text;
    ExpectColor(KiTextureAccess(At(1, 1), path.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, c.name);
    HandlePtr handle = Handle(path);
    ExpectColor(KiTextureHandleAccess(At(0, 1), handle.get(), &params_, nullptr), {1, 0, 0, 1}, 0, c.name);
    std::vector<uint8_t> image(kTexWidth * kTexHeight * 3);
    EXPECT_FALSE(KiTextureLoad(KtString(path.c_str()), false, 0, image.data())) << c.name;
    EXPECT_EQ(stderr_text.text(), "") << c.name;
    EXPECT_EQ(TextureErrors(), 1) << c.name;
    EXPECT_EQ(Errors(std::string("[texturesys] ") + c.cause + " (filename = \"" + path + "\")"), 1) << c.name;
  }
  // A file mended since its refusal is read once the host says it changed.
  const std::string mended = WriteText(kCases[0].name, bytes);
  KiTextureInvalidate(mended.c_str());
  for (const std::string& path : {whole, mended}) {
    bool ok = false;
    ExpectColor(KiTextureAccess(At(2, 0), path.c_str(), &params_, &ok),  // a point the memo has not seen
                {Texel(2, 0).r, Texel(2, 0).g, Texel(2, 0).b, 1}, 1e-6f, path);
    EXPECT_TRUE(ok) << path;
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string BigEndian32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return BigEndian32(uint32_t(data.size())) + body + BigEndian32(uint32_t(crc));
}

// An 18-byte Targa header of the image type, side and bits, and 64 bytes of pixels.
std::string Targa(char type, char bits) {
  std::string bytes(18, '\0');
  bytes[2] = type;
  bytes[12] = bytes[13] = bytes[14] = bytes[15] = char(0xff);
  bytes[16] = bits;
  return bytes + std::string(64, '\x40');
}

// A little-endian TIFF file of 8-bit grey pixels in one uncompressed strip of the byte count,
// which lies at byte 200; the file ends 64 bytes after it.
std::string LyingTiff(uint32_t width, uint32_t height, uint32_t strip_bytes) {
  const uint16_t kShort = 3, kLong = 4;
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } kEntries[] = {{256, kLong, width}, {257, kLong, height}, {258, kShort, 8},
                  {259, kShort, 1},    {262, kShort, 1},     {273, kLong, 200},
                  {277, kShort, 1},    {278, kLong, height}, {279, kLong, strip_bytes}};
  std::string bytes("II*\0\x08\0\0\0", 8);
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes += char(v >> (8 * i));
  };
  put(uint32_t(std::size(kEntries)), 2);
  for (const auto& e : kEntries) {
    put(e.tag, 2), put(e.type, 2), put(1, 4);
    put(e.value, e.type == kShort ? 2 : 4);
    if (e.type == kShort) put(0, 2);
  }
  put(0, 4);
  return bytes + std::string(264 - bytes.size(), '\x40');
}

// What the image library's readers of other formats, or of these when a header lies, would
// trust: each such file is refused before a reader opens it, with one error that names it and
// says why, and nothing on the standard error stream. The content tells the format, not the
// name, and the formats a texture may be are read as ever whatever their names.
TEST_F(TextureTest, AFileOfNoTextureFormatOrWithALyingHeaderIsOneErrorAndNothingElse) {
  std::string dpx = "SDPX" + BigEndian32(0xffffff00) + "V2.0";
  dpx += std::string(2048 - dpx.size(), '\xff');
  const std::string claims = " x 1000000 pixels, more than its image data holds";
  const std::string png_head = "\x89PNG\r\n\x1a\n" + std::string("");
  const std::string header =
      BigEndian32(1000000) + BigEndian32(1000000) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string lying_png = std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) +
                                PngChunk("IDAT", std::string(64, '\x78')) + PngChunk("IEND", "");
  const std::string not_texture =
      "not a texture format: a texture is an OpenEXR, TIFF, PNG, JPEG, Radiance, Targa or netpbm file";
  const struct {
    const char* name;
    std::string bytes;
    std::string cause;
  } kCases[] = {
      {"damaged.dpx", dpx, not_texture},
      {"dpx_named.png", dpx, not_texture},
      {"lying.png", lying_png,
       "damaged PNG file: its header claims 1000000 x 1000000 pixels, more than its image data holds"},
      {"lying.tga", Targa(2, 24),
       "damaged Targa file: its header claims 65535 x 65535 pixels, more than the file holds"},
      {"lying_runs.tga", Targa(10, 32),
       "damaged Targa file: its header claims 65535 x 65535 pixels, more than the file holds"},
      {"lying.tif", LyingTiff(65535, 65535, 64),
       "damaged TIFF file: its header claims 65535 x 65535 pixels, more than the file holds"},
      {"past_end.tif", LyingTiff(4, 4, 1 << 20),
       "damaged TIFF file: its image data lies past the end of the file"},
      {"lying.pfm", "PF\n65535 65535\n-1.0\n" + std::string(64, '\x40'),
       "damaged netpbm file: its header claims 65535 x 65535 pixels, more than the file holds"},
      {"lying.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 65535 +X 65535\n" + std::string(64, '\x02'),
       "damaged Radiance file: its header claims 65535 x 65535 pixels, more than the file holds"},
  };
  for (const auto& c : kCases) {
    const std::string path = WriteText(c.name, c.bytes);
    Forget();
    StderrCapture stderr_text;
    ExpectColor(KiTextureAccess(At(1, 1), path.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, c.name);
    unsigned width = 0, height = 0;
    EXPECT_FALSE(KiTextureGetResolution(path.c_str(), &width, &height)) << c.name;
    std::vector<uint8_t> image(64);
    EXPECT_FALSE(KiTextureLoad(KtString(path.c_str()), false, 0, image.data())) << c.name;
    EXPECT_EQ(stderr_text.text(), "") << c.name;
    EXPECT_EQ(TextureErrors(), 1) << c.name;
    EXPECT_EQ(Errors("[texturesys] " + c.cause + " (filename = \"" + path + "\")"), 1) << c.name;
  }
  const std::string tiff = FileBytes(WriteImage("whole.tif", OIIO::TypeUInt8));
  const struct {
    std::string path;
    float tolerance;
  } kRead[] = {{WriteImage("whole.tga", OIIO::TypeUInt8), 1e-6f},
               {WriteImage("whole.jpg", OIIO::TypeUInt8), 0.3f},  // lossy, and read at all
               {WriteImage("whole.hdr", OIIO::TypeFloat), 1e-2f},
               {WriteImage("whole.ppm", OIIO::TypeUInt8), 1e-6f},
               {WriteText("tiff_named.png", tiff), 1e-6f}};
  for (const auto& r : kRead) {
    Forget();
    bool ok = false;
    ExpectColor(KiTextureAccess(At(2, 1), r.path.c_str(), &params_, &ok),
                {Texel(2, 1).r, Texel(2, 1).g, Texel(2, 1).b, 1}, r.tolerance, r.path);
    EXPECT_TRUE(ok) << r.path;
  }
}

// A file rewritten in place between its check and its reading: a PNG file is read as it was
// checked, and a file that fails to read once it was opened is one error that names it, though
// the image library tells it only to the first reader.
TEST_F(TextureTest, AFileRewrittenUnderTheRenderIsReadAsCheckedOrIsOneError) {
  const std::string png = WriteImage("whole.png", OIIO::TypeUInt8);
  const std::string tif = Path("zip.tif");
  {
    OIIO::ImageSpec spec(kTexWidth, kTexHeight, 3, OIIO::TypeUInt8);
    spec.attribute("compression", "zip");
    std::vector<uint8_t> pixels(kTexWidth * kTexHeight * 3, 77);
    auto out = OIIO::ImageOutput::create(tif);
    ASSERT_TRUE(out && out->open(tif, spec) && out->write_image(OIIO::TypeUInt8, pixels.data()) &&
                out->close());
  }
  unsigned width = 0, height = 0;
  for (const std::string& path : {png, tif})
    ASSERT_TRUE(KiTextureGetResolution(path.c_str(), &width, &height));
  // In place: the same file, its bytes changed.
  const std::string png_bytes = FileBytes(png);
  std::ofstream(png, std::ios::binary | std::ios::trunc) << png_bytes.substr(0, png_bytes.size() / 2);
  {
    std::fstream file(tif, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(8);
    file << std::string(12, '\xee');
  }
  StderrCapture stderr_text;
  bool ok = false;
  ExpectColor(KiTextureAccess(At(1, 0), png.c_str(), &params_, &ok),
              {Texel(1, 0).r, Texel(1, 0).g, Texel(1, 0).b, 1}, 1e-6f, "the PNG as checked");
  EXPECT_TRUE(ok);
  // What the image library makes of the strips it could not read is its own; the render fails.
  for (int i = 0; i < kTexWidth; ++i) KiTextureAccess(At(i, 1), tif.c_str(), &params_, nullptr);
  EXPECT_EQ(stderr_text.text(), "");
  EXPECT_EQ(TextureErrors(), 1);
  EXPECT_TRUE(SomeErrorNames(tif));
}

// A texture rewritten in place with another image (as cp does) at several moments of its
// reading: before its first lookup, once some of it is cached, and once it is cached whole. A
// TIFF file in zip-compressed strips is read whole at its first lookup, a tiled OpenEXR file a
// tile at a time. A change that comes while some of the file is still to be read is one error
// naming the file (what the image library gives for the reads that failed is its own); one
// that comes once the file is cached whole changes nothing.
TEST_F(TextureTest, ATextureRewrittenInPlaceIsOneImageOrOneError) {
  constexpr int kSide = 512;
  const auto write = [&](const std::string& path, bool tiled, uint8_t grey) {
    OIIO::ImageSpec spec(kSide, kSide, 3, OIIO::TypeUInt8);
    if (tiled) spec.tile_width = spec.tile_height = 64;
    spec.attribute("compression", "zip");
    const std::vector<uint8_t> pixels(size_t(kSide) * kSide * 3, grey);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeUInt8, pixels.data()) &&
                out->close())
        << path;
  };
  // Lookups over the whole image, one a tile: the number of each grey, and of failures (the
  // error colour, red). Without a success pointer, so that failures are told.
  struct Seen {
    int first = 0, second = 0, failed = 0, other = 0;
  };
  const auto look = [&](const std::string& path, int step) {
    Seen seen;
    KtShaderGlobals* sg = At(0, 0);
    for (int y = 32; y < kSide; y += step)
      for (int x = 32; x < kSide; x += step) {
        sg->u = float(x) / kSide, sg->v = float(y) / kSide;
        const KtRGBA c = KiTextureAccess(sg, path.c_str(), &params_, nullptr);
        const auto is = [&](float r, float g) {
          return std::fabs(c.r - r) < 2e-3f && std::fabs(c.g - g) < 2e-3f;
        };
        (is(1, 0)                         ? seen.failed
         : is(100 / 255.0f, 100 / 255.0f) ? seen.first
         : is(200 / 255.0f, 200 / 255.0f) ? seen.second
                                          : seen.other)++;
      }
    return seen;
  };
  const struct {
    const char* name;
    bool tiled;
    int cached;  // lookups before the rewrite: none, the first tile's, or every tile's
    bool fails;  // the rewrite comes while some of the file is still to be read
  } kCases[] = {
      {"strips.tif", false, 0, true}, {"strips.tif", false, 1, false}, {"tiles.exr", true, 0, true},
      {"tiles.exr", true, 1, true},   {"tiles.exr", true, 64, false},
  };
  for (const auto& c : kCases) {
    const std::string trace = std::string(c.name) + " after " + std::to_string(c.cached) + " lookups";
    const std::string path = Path(std::to_string(&c - kCases) + c.name),
                      other = Path("other_" + std::string(c.name));
    write(path, c.tiled, 100);
    write(other, c.tiled, 200);
    Forget();
    unsigned width = 0, height = 0;
    ASSERT_TRUE(KiTextureGetResolution(path.c_str(), &width, &height)) << trace;
    Seen before;
    if (c.cached) before = look(path, c.cached == 1 ? kSide : 64);
    EXPECT_EQ(before.first, c.cached == 1 ? 1 : c.cached) << trace;
    // A new modification time, as any rewrite after the file was made would have.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << FileBytes(other);
    StderrCapture stderr_text;
    const Seen after = look(path, 64);
    if (c.fails) {
      EXPECT_GT(after.failed, 0) << trace;
      EXPECT_EQ(TextureErrors(), 1) << trace;
      EXPECT_EQ(
          Errors("[texturesys] the file changed while the render read it (filename =  \"" + path + "\")"), 1)
          << trace;
    } else {
      EXPECT_EQ(after.first, 64) << trace << ": read from what was cached";
      EXPECT_EQ(after.second + after.other + after.failed, 0) << trace;
      EXPECT_EQ(TextureErrors(), 0) << trace;
    }
    EXPECT_EQ(stderr_text.text(), "") << trace;
  }
}

// A square image of one grey, in tiles of 64 by 64 or untiled.
void WriteGrey(const std::string& path, int side, bool tiled) {
  OIIO::ImageSpec spec(side, side, 3, OIIO::TypeUInt8);
  if (tiled) spec.tile_width = spec.tile_height = 64;
  const std::vector<uint8_t> pixels(size_t(side) * side * 3, 100);
  auto out = OIIO::ImageOutput::create(path);
  EXPECT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeUInt8, pixels.data()) &&
              out->close())
      << path;
}

int64_t TilesRead(const std::string& path) {
  int64_t tiles = -1;
  EXPECT_TRUE(TheTextureSystem()->get_texture_info(OIIO::ustring(path), 0, OIIO::ustring("stat:tilesread"),
                                                   OIIO::TypeInt64, &tiles));
  return tiles;
}

// Tiles the cache has made, read from files or made from finer levels.
int64_t TilesMade() {
  int tiles = -1;
  EXPECT_TRUE(TextureSystemGetAttribute("stat:tiles_created", OIIO::TypeInt, &tiles));
  return tiles;
}

// An untiled file is read whole at its first lookup, so that threads do not wait for each
// other's strips; a tiled file, and one larger than half the cache, is read as its lookups ask.
TEST_F(TextureTest, AnUntiledFileIsReadWholeAtItsFirstLookup) {
  const auto write = [&](const std::string& name, int side, bool tiled) {
    WriteGrey(Path(name), side, tiled);
    return Path(name);
  };
  const struct {
    const char* name;
    int side;  // in strips of 64 rows, the cache's automatic tiles, or in tiles of 64 by 64
    bool tiled;
    float cache_MB;
    int64_t tiles;  // read after one lookup
  } kCases[] = {
      {"untiled.tif", 256, false, 1024, 4},
      {"untiled.png", 256, false, 1024, 4},
      {"tiled.tif", 256, true, 1024, 1},
      {"large.tif", 1536, false, 10, 1},  // 6.75 MiB, over half of the cache
  };
  for (const auto& c : kCases) {
    SetOption("texture_max_memory_MB", c.cache_MB);
    ApplyTextureCacheSettings(*g_options, 100);
    const std::string path = write(c.name, c.side, c.tiled);
    KtShaderGlobals* sg = At(0, 0);
    sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;  // the finest level alone
    bool ok = false;
    KiTextureAccess(sg, path.c_str(), &params_, &ok);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(TilesRead(path), c.tiles) << c.name;
  }
  SetOption("texture_max_memory_MB", 1024);
  ApplyTextureCacheSettings(*g_options, 1000);
}

// The coarser levels of an untiled file are made whole once its lookups reach them, by name
// and by handle, and not while they stay on the finest level; nor when the levels would not fit
// in the file's half of the cache beside the finest.
TEST_F(TextureTest, TheCoarserLevelsOfAnUntiledFileAreMadeWholeOnceItsLookupsReachThem) {
  // 1024 texels a side: 16 strips of 64 rows at the finest level, then 8, 4, 2 and 1 strips,
  // then 6 levels of one tile each.
  constexpr int64_t kFinest = 16, kEveryLevel = 16 + 8 + 4 + 2 + 1 + 6;
  const struct {
    const char* name;
    float cache_MB;   // the finest level is 3 MiB, all the levels 4 MiB
    float footprint;  // of each lookup, in texels of the finest level
    bool by_handle;
    int64_t least, most;  // tiles read after the lookups
  } kCases[] = {
      {"finest.png", 1024, 0, false, kFinest, kFinest},
      {"coarse.png", 1024, 6, false, kEveryLevel, kEveryLevel},
      {"coarse.tif", 1024, 6, true, kEveryLevel, kEveryLevel},
      {"no_room.tif", 7, 6, false, kFinest + 1, kEveryLevel - 1},
  };
  for (const auto& c : kCases) {
    SetOption("texture_max_memory_MB", c.cache_MB);
    ApplyTextureCacheSettings(*g_options, 100);
    const std::string path = Path(c.name);
    WriteGrey(path, 1024, false);
    HandlePtr handle = Handle(path);
    const int64_t before = TilesMade();
    KtShaderGlobals* sg = At(0, 0);
    sg->du_dx = sg->dv_dy = c.footprint / 1024;
    sg->du_dy = sg->dv_dx = 0;
    for (int i = 0; i < 64; ++i) {  // at points that the memo has not seen, near one corner
      sg->u = sg->v = (i + 0.5f) / 1024;
      bool ok = false;
      const KtRGBA got = c.by_handle ? KiTextureHandleAccess(sg, handle.get(), &params_, &ok)
                                     : KiTextureAccess(sg, path.c_str(), &params_, &ok);
      ASSERT_TRUE(ok) << c.name;
      EXPECT_NEAR(got.r, 100 / 255.0f, 1e-6f) << c.name;
    }
    const int64_t tiles = TilesMade() - before;
    EXPECT_GE(tiles, c.least) << c.name;
    EXPECT_LE(tiles, c.most) << c.name;
  }
  SetOption("texture_max_memory_MB", 1024);
  ApplyTextureCacheSettings(*g_options, 1000);
}

// A tile size that the image library would round past its int is held at the largest one, which
// still reads an untiled file whole, instead of failing the library's assertion at the open.
TEST_F(TextureTest, AnAutomaticTileSizeAtTheIntegerLimitIsHeldAtTheLargest) {
  const std::string path = Path("autotile.tif");
  OIIO::ImageSpec spec(96, 80, 3, OIIO::TypeUInt8);
  const std::vector<uint8_t> pixels(size_t(96) * 80 * 3, 100);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeUInt8, pixels.data()) &&
              out->close());
  for (const int asked : {(1 << 30) + 1, 2147483646, INT_MAX}) {
    KiNodeSetInt(KiUniverseGetOptions(), "texture_autotile", asked);
    ApplyTextureCacheSettings(*g_options, 100);
    const std::string warning = "[texturesys] texture_autotile " + std::to_string(asked) +
                                " is beyond the largest tile size, 1073741824 is used";
    int warned = 0;
    for (const LoggedLine& l : CapturedLines()) warned += l.text == warning;
    EXPECT_EQ(warned, 1) << asked;
    bool ok = false;
    const KtRGBA c = KiTextureAccess(At(0, 0), path.c_str(), &params_, &ok);
    EXPECT_TRUE(ok) << asked;
    EXPECT_NEAR(c.r, 100 / 255.0f, 1e-6f) << asked;
    TheTextureSystem()->invalidate_all(true);
  }
  KiNodeSetInt(KiUniverseGetOptions(), "texture_autotile", 64);
  ApplyTextureCacheSettings(*g_options, 1000);
}

TEST_F(TextureTest, AFailedHandleStaysFailedAndSilent) {
  SetOption("texture_gamma", 2.2f);
  KiNodeSetRGB(KiUniverseGetOptions(), "error_color_bad_texture", 0, 1, 0);
  HandlePtr handle = Handle(Path("absent.tif"));
  ExpectColor(KiTextureHandleAccess(At(0, 0), handle.get(), &params_, nullptr), {0, 1, 0, 1}, 0, "first");
  const int first = TextureErrors();
  EXPECT_GE(first, 1);
  WriteImage("absent.tif", OIIO::TypeUInt8);
  KiTextureInvalidate(Path("absent.tif").c_str());
  bool ok = true;
  ExpectColor(KiTextureHandleAccess(At(1, 0), handle.get(), &params_, &ok), {0, 1, 0, 1}, 0, "later");
  KiTextureHandleAccess(At(2, 0), handle.get(), &params_, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(TextureErrors(), first);
}

TEST_F(TextureTest, MissingArgumentsAndIgnoredTextures) {
  const std::string path = WriteImage("args.tif", OIIO::TypeUInt8);
  bool ok = true;
  ExpectColor(KiTextureAccess(At(0, 0), path.c_str(), nullptr, &ok), {1, 0, 0, 1}, 0, "no params");
  EXPECT_FALSE(ok);
  KiTextureAccess(nullptr, path.c_str(), &params_, nullptr);
  EXPECT_EQ(Errors("[texturesys] missing arguments in texture lookup (filename = \"" + path + "\")"), 1);
  KiTextureAccess(At(0, 0), "", &params_, nullptr);
  EXPECT_EQ(KiTextureHandleCreate(nullptr), nullptr);
  EXPECT_EQ(KiTextureHandleCreate(""), nullptr);
  EXPECT_EQ(
      Warnings("[texturesys] texture handle cannot be created with an empty filename (filename = \"\")"), 1);
  EXPECT_EQ(TextureErrors(), 1);

  KiNodeSetBool(KiUniverseGetOptions(), "ignore_textures", true);
  HandlePtr handle = Handle(path);
  ok = false;
  ExpectColor(KiTextureAccess(At(0, 0), "nothing", &params_, &ok), {0.5f, 0.5f, 0.5f, 1}, 0, "ignored");
  EXPECT_TRUE(ok);
  ExpectColor(KiTextureHandleAccess(At(0, 0), handle.get(), &params_, nullptr), {0.5f, 0.5f, 0.5f, 1}, 0, "");
  unsigned w = 0, h = 0;
  EXPECT_FALSE(KiTextureGetResolution(path.c_str(), &w, &h));
  EXPECT_EQ(KiTextureGetChannelName(path.c_str(), 0), nullptr);
}

TEST_F(TextureTest, QueriesDescribeTheFile) {
  const struct {
    const char* name;
    OIIO::TypeDesc type;
    unsigned format, depth;  // 0: not answered
  } kCases[] = {
      {"u8.tif", OIIO::TypeUInt8, 2, 8},   {"u16.tif", OIIO::TypeUInt16, 2, 16},
      {"i16.tif", OIIO::TypeInt16, 1, 16}, {"half.exr", OIIO::TypeHalf, 4, 16},
      {"f32.exr", OIIO::TypeFloat, 4, 32}, {"u32.tif", OIIO::TypeUInt32, 2, 32},
  };
  for (const auto& c : kCases) {
    const std::string path = WriteImage(c.name, c.type);
    unsigned format = 0, depth = 0, w = 0, h = 0, n = 0;
    EXPECT_TRUE(KiTextureGetFormat(path.c_str(), &format) && KiTextureGetBitDepth(path.c_str(), &depth))
        << c.name;
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(depth, c.depth) << c.name;
    EXPECT_TRUE(KiTextureGetResolution(path.c_str(), &w, &h) && KiTextureGetNumChannels(path.c_str(), &n));
    EXPECT_EQ(w * 10 + h, unsigned(kTexWidth * 10 + kTexHeight)) << c.name;
    EXPECT_EQ(n, 3u) << c.name;
  }
  const std::string path = Path("u8.tif");
  EXPECT_STREQ(KiTextureGetChannelName(path.c_str(), 1), "G");
  EXPECT_EQ(KiTextureGetChannelName(path.c_str(), 3), nullptr);
  Forget();
  unsigned w = 0, h = 0;
  EXPECT_FALSE(KiTextureGetResolution(Path("none.tif").c_str(), &w, &h));
  EXPECT_EQ(TextureErrors(), 1);
}

TEST_F(TextureTest, MatricesUnderEitherName) {
  const std::string path = Path("camera.exr");
  OIIO::ImageSpec spec(kTexWidth, kTexHeight, 3, OIIO::TypeFloat);
  float ndc[16], camera[16];
  for (int k = 0; k < 16; ++k) ndc[k] = float(k), camera[k] = float(100 + k);
  spec.attribute("worldToNDC", OIIO::TypeMatrix, ndc);
  spec.attribute("worldToCamera", OIIO::TypeMatrix, camera);
  std::vector<float> pixels(kTexWidth * kTexHeight * 3, 0.5f);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeFloat, pixels.data()) &&
              out->close());
  KtMatrix screen, cam;
  ASSERT_TRUE(KiTextureGetMatrices(path.c_str(), screen, cam));
  EXPECT_EQ(std::memcmp(screen, ndc, sizeof ndc), 0);
  EXPECT_EQ(std::memcmp(cam, camera, sizeof camera), 0);
  EXPECT_FALSE(KiTextureGetMatrices(WriteImage("plain.tif", OIIO::TypeUInt8).c_str(), screen, cam));
}

TEST_F(TextureTest, LoadReadsALevelBottomRowFirst) {
  const std::string path = WriteImage("load.tif", OIIO::TypeUInt8);
  uint8_t image[kTexWidth * kTexHeight * 3 + 1];
  image[24] = 0x5A;
  ASSERT_TRUE(KiTextureLoad(KtString(path.c_str()), false, 0, image));
  for (int row = 0; row < kTexHeight; ++row)
    for (int i = 0; i < kTexWidth; ++i) {
      int codes[3];
      TexelCodes(i, kTexHeight - 1 - row, codes);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(image[(row * kTexWidth + i) * 3 + k], codes[k]) << row << "," << i;
    }
  EXPECT_EQ(image[24], 0x5A) << "24 bytes and no more";
  float floats[kTexWidth * kTexHeight * 3];
  ASSERT_TRUE(KiTextureLoad(KtString(path.c_str()), true, 0, floats));
  EXPECT_FLOAT_EQ(floats[0], Texel(0, 1).r);
  EXPECT_FALSE(KiTextureLoad(KtString(path.c_str()), false, 0, nullptr));
  EXPECT_FALSE(KiTextureLoad(KtString(Path("none.tif").c_str()), false, 0, image));
}

// The memo by name: pieces of 64 characters, separate entries for every key and every name.
TEST(TextureMemo, NamesAndKeysFindTheirOwnEntries) {
  std::unique_ptr<MemPool, void (*)(MemPool*)> pool(MemPoolCreate(1 << 16), MemPoolDestroy);
  TextureLookupCache cache{nullptr, pool.get(), 0, nullptr};
  const std::string n64(64, 'a'), n65 = n64 + "b", n130 = n65 + std::string(65, 'c');
  const std::string names[] = {"m.tif", n64, n65, n130, "a.tif", "z.tif"};
  TextureLookupKey key{};
  std::vector<KtRGBA*> slots;
  bool found = true;
  for (int k = 0; k < 2; ++k)
    for (const std::string& name : names) {
      key.fill = float(k);
      const TextureMemoSlot slot = TextureLookupMemo(cache, name.c_str(), key, &found);
      ASSERT_TRUE(slot.color && !found) << name << " key " << k;
      *slot.color = {float(slots.size()), 0, 0, 0};
      slots.push_back(slot.color);
    }
  for (size_t n = 0; n < slots.size(); ++n) {
    key.fill = float(n / 6);
    const TextureMemoSlot slot = TextureLookupMemo(cache, names[n % 6].c_str(), key, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(slot.color, slots[n]) << names[n % 6];
  }
  key.coords[0] = __builtin_nanf("");
  TextureLookupMemo(cache, "m.tif", key, &found);
  TextureLookupMemo(cache, "m.tif", key, &found);
  EXPECT_FALSE(found) << "a NaN coordinate never matches";
}

TEST(TextureMemo, HandleBlocksHoldThirtyTwoEntries) {
  std::unique_ptr<MemPool, void (*)(MemPool*)> pool(MemPoolCreate(1 << 16), MemPoolDestroy);
  TextureHandleCache cache{nullptr, pool.get()};
  const KtString name("h.tif");
  TextureLookupKey key{};
  bool found = true;
  std::vector<KtRGBA*> slots;
  for (int n = 0; n < 33; ++n) {
    key.coords[0] = float(n);
    slots.push_back(TextureHandleMemo(cache, name, key, &found).color);
    EXPECT_FALSE(found);
  }
  ASSERT_NE(cache.first, nullptr);
  key.coords[0] = 32;
  EXPECT_EQ(TextureHandleMemo(cache, name, key, &found).color, slots[32]);
  EXPECT_TRUE(found);
  EXPECT_NE(TextureHandleMemo(cache, KtString("other.tif"), key, &found).color, slots[32]);
  EXPECT_FALSE(found);
  // The 33rd entry lies outside the first block's 32 slots.
  const auto* first = reinterpret_cast<const uint8_t*>(slots[0]);
  const auto* later = reinterpret_cast<const uint8_t*>(slots[32]);
  EXPECT_TRUE(later < first || later > reinterpret_cast<const uint8_t*>(slots[31]) + 64);
}

// A process with no file descriptor left is told so, not that the file would not open; with
// descriptors back the same file reads.
TEST_F(TextureTest, AProcessOutOfDescriptorsIsToldSo) {
  const std::string path = WriteImage("plain.tif", OIIO::TypeUInt8);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  {
    rlimit low = limit;
    low.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  bool ok = true;
  ExpectColor(KiTextureAccess(At(1, 1), path.c_str(), &params_, nullptr), {1, 0, 0, 1}, 0, path);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Errors("[texturesys] too many open files (filename = \"" + path + "\")"), 1);
  ExpectColor(KiTextureAccess(At(2, 1), path.c_str(), &params_, &ok),
              {Texel(2, 1).r, Texel(2, 1).g, Texel(2, 1).b, 1}, 1e-6f, path);
  EXPECT_TRUE(ok);
}

TEST_F(TextureTest, RunningOutOfFilesLowersTheLimit) {
  TheTextureSystem()->attribute("max_open_files", 1000);
  TextureSystemException(std::runtime_error("open: Too many open files"));
  int open = 0;
  ASSERT_TRUE(TheTextureSystem()->getattribute("max_open_files", open));
  EXPECT_EQ(g_options->texture_max_open_files, open);
  EXPECT_LE(open, 990);
  EXPECT_GE(open, 5);
  ASSERT_EQ(TextureErrors(), 1);
  EXPECT_EQ(CapturedLines().back().text.rfind("[texturesys] ran out of file handles. Decrease "
                                              "options.texture_max_open_files from 1000 to at most ",
                                              0),
            0u);
  TextureSystemException(std::runtime_error("disk on fire"));
  EXPECT_EQ(Errors("problem with texture: disk on fire"), 1);
  TheTextureSystem()->attribute("max_open_files", 1000);
  EXPECT_EQ(LoweredOpenFileLimit(1000, 200), 190);
  EXPECT_EQ(LoweredOpenFileLimit(1000, 12), 5);
  EXPECT_EQ(LoweredOpenFileLimit(100, 500), 90);
}

TEST_F(TextureTest, SettingsReachTheTextureSystem) {
  ::setenv("KI_TEXTURE_TEST_DIR", "/tmp/textures", 1);
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetStr(options, "texture_searchpath", "[KI_TEXTURE_TEST_DIR]:/other");
  KiNodeSetBool(options, "texture_automip", false);
  ApplyTextureCacheSettings(*g_options, 321);
  int open = 0, automip = 1;
  std::string path;
  OIIO::TextureSystem* system = TheTextureSystem();
  EXPECT_TRUE(system->getattribute("max_open_files", open) && system->getattribute("automip", automip) &&
              system->getattribute("searchpath", path));
  EXPECT_EQ(open, 321);
  EXPECT_EQ(automip, 0);
  EXPECT_EQ(path, "/tmp/textures:/other");
  KiNodeSetBool(options, "texture_automip", true);
  ApplyTextureCacheSettings(*g_options, 1000);
}

// What a bump height function looks up on the copies of a shading point stays with the copies:
// items they carved must not hang in the memo of the point itself, where the point would carve
// the same bytes again (a node linked to itself) or keep them past the scratch that held them.
struct BumpLookup {
  const char* path;
  const KtTextureParams* params;
  int* calls;
};

float HeightFromTexture(KtShaderGlobals* sg, void* data) {
  const auto* lookup = static_cast<const BumpLookup*>(data);
  ++*lookup->calls;
  bool ok = false;
  return KiTextureAccess(sg, lookup->path, lookup->params, &ok).r;
}

TEST_F(TextureTest, LookupsOfABumpFunctionStayOutOfThePointsMemo) {
  const std::string seen = WriteImage("a.tif", OIIO::TypeUInt8),
                    bumped = WriteImage("b.tif", OIIO::TypeUInt8);
  KtShaderGlobals* sg = At(1, 0);
  sg->normal = {0, 0, 1};
  sg->dp_du = {1, 0, 0};
  sg->dp_dv = {0, 1, 0};
  bool ok = false;
  KiTextureAccess(sg, seen.c_str(), &params_, &ok);
  ASSERT_TRUE(ok && sg->hit_data);
  int calls = 0;
  BumpLookup lookup{bumped.c_str(), &params_, &calls};
  KiShaderGlobalsEvaluateBump(sg, HeightFromTexture, &lookup);
  ASSERT_EQ(calls, 3);
  // The first copy sits at the point itself and so looked the file up with the point's own key.
  // The point never did: its lookup must reach the texture system, which now finds no file.
  std::filesystem::remove(bumped);
  KiTextureInvalidate(bumped.c_str());
  ok = true;
  KiTextureAccess(sg, bumped.c_str(), &params_, &ok);
  EXPECT_FALSE(ok) << "answered from a lookup the point did not make";
}

}  // namespace

}  // namespace kivrel::testing
