// The image-file output core shared by every file driver: it lays a driver's outputs out as
// the channels of one image, converts each finished bucket into the file's pixel format and
// writes the image at close (scanline files, buffered whole) or one tile per bucket (tiled
// files, of bucket size), resuming into an existing tiled file in append mode.
#pragma once

#include <OpenImageIO/imageio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/runtime.h"
#include "drivers/output_file.h"
#include "ki/driver.h"

namespace kivrel {

// Pixel format codes of the options.
enum ImageFormat : int32_t {
  kFormat8 = 0,
  kFormat16 = 1,
  kFormatHalf = 2,  // float buffers, written as half floats by the image library
  kFormat32 = 3,    // unsigned 32-bit
  kFormatFloat = 4,
};

struct ImageOutputOptions {
  uint8_t tiled = 0;
  uint8_t keep_layer_names = 0;  // a single output keeps its layer-prefixed channel names
  uint8_t padded = 0;            // the file covers the display window, zero outside the data
  uint8_t overscan = 0;          // the data window reaches outside the display window
  uint8_t keep_negative_origin = 0;
  uint8_t unpremultiply = 0;
  uint8_t skip_alpha = 0;
  int32_t format = kFormat8;
  int32_t bucket_size = 0;
  float gamma = 1.0f;
  float dither = 0.0f;  // 1 to dither 8- and 16-bit quantization
  int32_t data_min[2] = {}, data_max[2] = {};
  int32_t display_min[2] = {}, display_max[2] = {};
  uint8_t defer_creation = 0;  // create the file at close, cropped to its non-zero pixels
  uint8_t append = 0;
  // With the 32-bit format: the float-valued outputs are half floats, only INT outputs are
  // 32-bit unsigned (a file of per-channel formats).
  uint8_t half_floats = 0;
};

// How one channel's values lie in the pixel buffers.
enum class ChannelStore : uint8_t { kU8, kU16, kU32, kHalf, kFloat };

// The image library's type of a channel form, and its bytes.
OIIO::TypeDesc ChannelStoreType(ChannelStore store);
uint32_t ChannelStoreBytes(ChannelStore store);

// Where one output of the driver goes: the file channel of each of its values, how many it
// writes and in what form. A file holds each channel name once: a channel that an earlier
// output gave the same name is shared, and the later output's values, converted after the
// earlier's, are what it holds.
struct OutputPlan {
  KtString name;
  int32_t first_channel = -1;  // -1: the output is not written
  uint8_t type = 0;
  uint8_t channels = 0;
  ChannelStore store = ChannelStore::kFloat;
  std::array<int32_t, 4> channel = {};  // the file channel of each value
  std::array<uint32_t, 4> offset = {};  // its bytes from a pixel's start
};

struct ImageOutputState {
  std::string file_name;
  const KtNode* node = nullptr;
  int32_t format = kFormat8;  // never kFormatHalf: half files keep float buffers
  int32_t channel_count = 0;
  OIIO::TypeDesc buffer_type;            // UNKNOWN for per-channel buffers in the file's own formats
  std::vector<uint32_t> channel_offset;  // bytes from a pixel's start
  std::vector<ChannelStore> channel_store;
  uint32_t pixel_bytes = 0;
  int32_t width = 0, height = 0;
  int32_t origin[2] = {}, shift[2] = {};
  uint8_t tiled = 0, padded = 0, unpremultiply = 0, skip_alpha = 0, dither = 0;
  float gamma = 1.0f;
  int32_t bucket_size = 0;
  ZeroedBytes image;                                        // scanline files: the whole image
  std::array<uint8_t*, kMaxWorkers + 1> tile_buffers = {};  // the last is for non-workers
  OIIO::ImageSpec spec;
  // The writer goes before the file it writes into: its destruction may still write.
  std::unique_ptr<OutputFile> file;
  std::unique_ptr<OIIO::ImageOutput> writer;
  std::vector<OutputPlan> plan;      // in the order of the driver's outputs
  std::vector<uint8_t> tile_bitmap;  // append: tiles kept from the old file
  int32_t tiles_per_row = 0;
  // Set under the driver lock when a tile write fails; conversions on other workers read it.
  std::atomic<bool> write_failed{false};
  // An append keeps every tile of the old file, so even a stopped render's file replaces it.
  uint8_t append = 0;

  ~ImageOutputState();
};

// Opens the file of a driver; spec carries the driver's own attributes and is completed in
// place. Null, with the reason logged, when no file can be written this pass.
ImageOutputState* ImageOutputOpen(const KtNode* node, const char* file_name,
                                  const ImageOutputOptions* options, OIIO::ImageSpec* spec,
                                  KtOutputIterator* outputs);
// Whether the bucket at (x, y) still has to be rendered: false for a tile that the old file
// of an append held.
bool ImageOutputNeedsBucket(const ImageOutputState* state, int x, int y);
// Converts a finished bucket into the image buffer or the calling worker's tile buffer.
void ImageOutputConvertBucket(ImageOutputState* state, int x, int y, int width, int height,
                              KtOutputIterator* outputs);
// Writes the calling worker's converted tile; under the driver lock.
void ImageOutputWriteTile(ImageOutputState* state, const KtNode* node, int x, int y, int width);
// Writes or finishes the file, puts it in place when the image is complete, and frees the
// state.
void ImageOutputClose(ImageOutputState* state, const KtNode* node);
// Frees the state of a pass that never reached its close; the old file stays as it was.
void ImageOutputDiscard(ImageOutputState* state);

// What opening a file and appending to one have in common: creating the file with its image
// description (size, channels, pixel format, attributes; false, with the error logged), and
// resuming into the old file of that name, whose stored tiles are kept.
bool ImageOutputCreateFile(ImageOutputState* state, const KtNode* node, const OIIO::ImageSpec& spec);
// Makes the temporary file and the writer over it and opens the writer with the image description;
// false, with the reason, when any of that fails (nothing is left open then).
bool ImageOutputStartWriter(ImageOutputState* state, const KtNode* node, const OIIO::ImageSpec& spec,
                            std::string* reason);
bool ImageOutputAppend(ImageOutputState* state, const KtNode* node, const OIIO::ImageSpec& spec);
// Destroys a writer. Its destruction closes a file that nothing closed, and memory that runs
// out there would end the process, so the close is tried first under a guard; a writer that
// cannot even close is abandoned rather than destroyed.
void DropWriter(std::unique_ptr<OIIO::ImageOutput>* writer) noexcept;

// The first extension of a driver's type, by which the image library picks the writer.
const char* DriverFileExtension(const KtNode* node);
// "[type] name" of a driver node, for the messages.
std::string DriverLabel(const KtNode* node);

}  // namespace kivrel
