// The deep OpenEXR driver's own data: the file's channels and layers as open laid them out,
// the merge settings, and per bucket the deep samples that the merge made and the write hands
// to the file. Shared by the node type and its per-bucket merge.
#pragma once

#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/strings.h"
#include "drivers/image_output.h"
#include "ki/driver.h"
#include "ki/filter.h"

namespace kivrel {

// How a layer's values sit in the records: one integer, one float or three floats.
enum class DeepLayerType : uint8_t { kInt = 1, kFloat = 4, kTriple = 5 };

struct DeepLayer {
  KtString name;
  DeepLayerType type = DeepLayerType::kFloat;
  uint32_t first = 0;       // its first file channel
  int32_t slot = -1;        // the render's AOV slot that it reads; -1 when none matches
  uint8_t premultiply = 0;  // values are multiplied by the record's opacity when gathered
  uint8_t filtered = 0;     // weighted by the pixel filter and composited front to back
  uint8_t colour = 0;       // a colour whose front part a volume slice takes
};

// One bucket's deep samples: a count per pixel, row by row, and per channel the values of all
// its pixels one after the other (the 32 bits of a float, or of an integer channel's value).
struct DeepBucket {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> counts;
  std::vector<std::vector<uint32_t>> values;
  bool filled = false;

  void release() {
    counts = {};
    values = {};
    filled = false;
  }
};

struct DeepExrData {
  // The record's list of required AOVs: the three fixed entries and the end mark. It never
  // changes while the node lives, so the render may keep it by reference.
  const char* fixed_aovs[4] = {};
  // The fixed entries and one per output, owned; rebuilt by every open.
  std::vector<std::string> entries;
  // The file goes before its writer, whose destruction may still write into it.
  std::unique_ptr<OutputFile> file;
  std::unique_ptr<OIIO::ImageOutput> output;
  std::string file_name;
  bool write_failed = false;  // some bucket did not reach the file
  int32_t bucket_size = 0;
  KtBBox2 data_window = {}, display_window = {};
  int32_t buckets_per_row = 0;

  std::vector<OIIO::TypeDesc> channel_types;
  std::vector<std::string> channel_names;
  std::vector<uint8_t> channel_filtered;
  std::vector<float> channel_tolerance;
  std::vector<DeepLayer> layers;

  std::vector<DeepBucket> buckets;
  std::vector<int32_t> rows_remaining;  // scanline files; -1 once the row is written

  uint8_t tiled = 0, use_rgb_opacity = 0, subpixel_merge = 0, orthographic = 0;
  float alpha_tolerance = 0.01f, depth_tolerance = 0.01f;
  KtFilterWeightFunc filter_weight = nullptr;
  float filter_width = 1.0f;
  float pixel_size_x = 0, pixel_size_y = 0;

  uint32_t channelCount() const { return uint32_t(channel_names.size()); }
  uint32_t opacityCount() const { return use_rgb_opacity ? 3u : 1u; }
  // The bucket whose top-left pixel is (x, y); null outside the grid of this pass.
  DeepBucket* bucketAt(int x, int y);
  void clearPass();
};

// "[type] name:", the start of the driver's messages.
inline std::string Label(const KtNode* node) { return DriverLabel(node) + ":"; }

// Merges the samples of a finished bucket into its deep samples (the driver's process_bucket).
void DeepMergeBucket(DeepExrData* d, KtAOVSampleIterator* samples, int x, int y, int width, int height);
// Hands the bucket at (x, y) to the file and frees its storage: at once for a tiled file, with
// its row for a scanline file (the driver's write_bucket, under its lock).
void DeepWriteBucket(DeepExrData* d, const KtNode* node, int x, int y);

}  // namespace kivrel
