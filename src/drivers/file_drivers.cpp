// driver_exr, driver_jpeg, driver_png, driver_tiff: one file driver over the image-file core,
// with a row per format for what differs: the parameters, the pixel types accepted, whether
// several outputs share a file, and the options and header attributes of its open.
#include <algorithm>
#include <new>
#include <utility>

#include "core/call_gate.h"
#include "core/memory.h"
#include "drivers/driver_record.h"
#include "drivers/file_formats.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"

namespace kivrel {
namespace {

// The driver's local data: the state of its open file, null between passes or after a
// failed open.
struct FileDriverData {
  // The pointer owns the state: Open fills it, Close moves it out into ImageOutputClose, which
  // deletes it, and Finish deletes whatever is left.
  ImageOutputState* state = nullptr;
};

// Returns the address of the pointer, not its value, so that Open and Close can replace the state
// in place. It is null when the node has no local data, which happens after a failed allocation in
// Initialize.
ImageOutputState** StateCell(const KtNode* node) {
  auto* data = static_cast<FileDriverData*>(KiDriverGetLocalData(node));
  return data ? &data->state : nullptr;
}

// Folds two cases into one null: a node without local data and a node without an open file. The
// bucket functions test for that null, so after a failed open their calls do nothing.
ImageOutputState* StateOf(const KtNode* node) {
  ImageOutputState** cell = StateCell(node);
  return cell ? *cell : nullptr;
}

// A std::string must not be built from a null pointer, so an unset name becomes an empty string.
std::string FileNameParam(const KtNode* node) {
  const char* name = KiNodeGetStr(node, "filename");
  return name ? name : "";
}

// The type must be below 32, because a wider shift of a 32-bit value is undefined. Type 3, for
// example, gives 8.
constexpr uint32_t Bit(int type) { return 1u << type; }

// --- parameters -------------------------------------------------------------------------

const char* kExrCompressions[] = {"none", "rle",  "zips", "zip",  "piz",  "pxr24",
                                  "b44",  "b44a", "dwaa", "dwab", nullptr};
// The null entry ends the list. Defaults are given as positions in these lists, so inserting an
// entry shifts them: 1 in TiffParameters is "lzw" here, and 3 in ExrParameters is "zip" above.
const char* kTiffCompressions[] = {"none", "lzw", "ccittrle", "zip", "packbits", nullptr};
// ConfigurePng compares the position, not the text: position 1 must stay the 16-bit format.
const char* kPngFormats[] = {"int8", "int16", nullptr};
// The order must match the kFormats array inside ConfigureTiff, which is indexed by the position
// chosen here.
const char* kTiffFormats[] = {"int8", "int16", "int32", "float32", nullptr};

// The names declared here are the ones that ConfigureExr and its helpers read back. Tiling is on
// by default, and autocrop takes effect only once it is turned off.
void ExrParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamStr(params, -1, "filename", "output.exr");
  KiNodeParamEnum(params, -1, "compression", 3, kExrCompressions);
  KiNodeParamBool(params, -1, "half_precision", false);
  KiNodeParamBool(params, -1, "tiled", true);
  KiNodeParamBool(params, -1, "preserve_layer_name", false);
  KiNodeParamBool(params, -1, "autocrop", false);
  KiNodeParamBool(params, -1, "append", false);
  KiNodeParamArray(params, -1, "custom_attributes", KiArrayAllocate(0, 1, KI_TYPE_STRING));
}

// The padding, gamma and dither that the quantizing formats share.
void QuantizedParameters(KtList* params) {
  // SetPadding reads these three by name, so a format that calls it must also declare them through
  // this function.
  KiNodeParamBool(params, -1, "output_padded", false);
  KiNodeParamFlt(params, -1, "gamma", 1.0f);
  KiNodeParamBool(params, -1, "dither", true);
}

void JpegParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamStr(params, -1, "filename", "output.jpg");
  KiNodeParamInt(params, -1, "quality", 100);
  QuantizedParameters(params);
}

void PngParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamStr(params, -1, "filename", "output.png");
  KiNodeParamEnum(params, -1, "format", 0, kPngFormats);
  QuantizedParameters(params);
}

void TiffParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamStr(params, -1, "filename", "output.tif");
  KiNodeParamEnum(params, -1, "compression", 1, kTiffCompressions);
  KiNodeParamEnum(params, -1, "format", 0, kTiffFormats);
  KiNodeParamBool(params, -1, "tiled", false);
  QuantizedParameters(params);
  KiNodeParamBool(params, -1, "unpremult_alpha", false);
  KiNodeParamBool(params, -1, "skip_alpha", false);
  KiNodeParamBool(params, -1, "append", false);
}

// --- open, per format -------------------------------------------------------------------

struct OpenRequest {
  // Lives only for one call of configure: options and spec point at locals of Open, which the call
  // fills in before they go to ImageOutputOpen.
  KtNode* node;
  KtOutputIterator* outputs;
  KtBBox2 display, data;
  ImageOutputOptions* options;
  OIIO::ImageSpec* spec;
};

// Not for EXR, whose node does not declare these parameters.
void SetPadding(const OpenRequest& r) {
  ImageOutputOptions& o = *r.options;
  o.padded = KiNodeGetBool(r.node, "output_padded");
  o.gamma = KiNodeGetFlt(r.node, "gamma");
  // The switch becomes a number here; the bucket conversion only tests whether it is zero.
  o.dither = KiNodeGetBool(r.node, "dither") ? 1.0f : 0.0f;
}

// True means that the open may go on: either nothing is appended or the file is tiled. The caller
// passes its own tiled value, which may already differ from what the user asked for. With append
// on and tiling off, the error is logged and the open fails.
bool AppendNeedsTiles(const OpenRequest& r, bool tiled) {
  if (!KiNodeGetBool(r.node, "append") || tiled) return true;
  KiMsgError("%s: append is only supported for tiled images (%s)", DriverLabel(r.node).c_str(),
             FileNameParam(r.node).c_str());
  return false;
}

// The largest format code that an output needs, and the EXR limits on AOV names; false when a
// name is too long to be written.
bool ExrFormat(const OpenRequest& r, bool half, int32_t* format) {
  const char* type_name = KiNodeEntryGetName(KiNodeGetNodeEntry(r.node));
  KtString name;
  int type = 0;
  bool ok = true;
  KiOutputIteratorReset(r.outputs);
  // Stops at the first name that is too long, so that one error is logged and not one for each
  // output.
  while (ok && KiOutputIteratorGetNext(r.outputs, &name, &type, nullptr)) {
    const bool floats = type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA ||
                        type == KI_TYPE_VECTOR || type == KI_TYPE_POINT;
    // Integers need 32 bits whatever the precision setting; half applies to the float types only.
    // Types that are neither, such as booleans, ask for 8 bits.
    const int32_t need = type == KI_TYPE_INT ? kFormat32
                         : floats            ? (half ? kFormatHalf : kFormatFloat)
                                             : kFormat8;
    *format = std::max(*format, need);
    const int n = int(name.length());
    // A name of 254 characters fails the open, one of 31 to 253 only warns, and one of 30 passes
    // silently.
    if (n > 253) {
      KiMsgError("[%s] unable to output AOV \"%s\" to EXR format, name is too long (%d given, %d allowed)",
                 type_name, name.c_str(), n, 253);
      ok = false;
    } else if (n > 30) {
      KiMsgWarning(
          "[%s] output AOV \"%s\" has a long name, file will not be accepted by older EXR readers (%d given, "
          "%d allowed)",
          type_name, name.c_str(), n, 30);
    }
  }
  // ImageOutputOpen is given the same iterator afterwards, so it is rewound here, also after an
  // early stop.
  KiOutputIteratorReset(r.outputs);
  return ok;
}

bool ConfigureExr(const OpenRequest& r) {
  ImageOutputOptions& o = *r.options;
  const bool half = KiNodeGetBool(r.node, "half_precision");
  if (!ExrFormat(r, half, &o.format)) return false;
  // One integer output raises the common format to 32 bits, which would lose the request for half
  // floats. This flag keeps it: with an INT and an RGB output and half_precision on, format is
  // kFormat32 and half_floats is set.
  o.half_floats = half && o.format == kFormat32;
  o.tiled = KiNodeGetBool(r.node, "tiled");
  o.keep_layer_names = KiNodeGetBool(r.node, "preserve_layer_name");
  o.keep_negative_origin = 1;
  o.defer_creation = KiNodeGetBool(r.node, "autocrop");
  o.append = KiNodeGetBool(r.node, "append");
  r.spec->attribute("compression", KiNodeGetStr(r.node, "compression"));
  if (o.tiled) r.spec->attribute("openexr:lineOrder", "randomY");
  // Comes after the attributes above because setting an attribute again replaces its value, so a
  // user's line with the same name wins.
  AddCustomAttributes(r.node, KiNodeGetArray(r.node, "custom_attributes"), r.spec);
  // Cropping needs the whole image in memory at close, while tiles go to the file as soon as their
  // buckets finish. Tiling therefore wins when both are asked for.
  if (o.defer_creation && o.tiled) {
    KiMsgWarning("%s: autocrop is only supported for non-tiled images, disabling on: %s",
                 DriverLabel(r.node).c_str(), FileNameParam(r.node).c_str());
    o.defer_creation = 0;
  }
  return AppendNeedsTiles(r, o.tiled);
}

bool ConfigureJpeg(const OpenRequest& r) {
  SetPadding(r);
  // The converter then leaves out the fourth component of RGBA outputs.
  r.options->skip_alpha = 1;
  r.spec->attribute("CompressionQuality", KiNodeGetInt(r.node, "quality"));
  return true;
}

bool ConfigurePng(const OpenRequest& r) {
  SetPadding(r);
  r.options->skip_alpha = 1;
  // Any position other than 1 falls back to 8 bits.
  r.options->format = KiNodeGetInt(r.node, "format") == 1 ? kFormat16 : kFormat8;
  return true;
}

bool SameWindow(const KtBBox2& a, const KtBBox2& b) {
  return a.minx == b.minx && a.miny == b.miny && a.maxx == b.maxx && a.maxy == b.maxy;
}

bool ConfigureTiff(const OpenRequest& r) {
  static const int32_t kFormats[] = {kFormat8, kFormat16, kFormat32, kFormatFloat};
  ImageOutputOptions& o = *r.options;
  SetPadding(r);
  const int format = KiNodeGetInt(r.node, "format");
  // The range test keeps an unexpected enum value from reading outside the array; it gives 8 bits
  // instead.
  o.format = format >= 0 && format < 4 ? kFormats[format] : kFormat8;
  o.unpremultiply = KiNodeGetBool(r.node, "unpremult_alpha");
  o.skip_alpha = KiNodeGetBool(r.node, "skip_alpha");
  o.append = KiNodeGetBool(r.node, "append");
  o.tiled = KiNodeGetBool(r.node, "tiled");
  // Without a crop the two windows are equal and there is nothing to pad, so the file stays tiled.
  if (o.padded && o.tiled && !SameWindow(r.display, r.data)) {
    // A tiled file cannot hold the padding around a crop; the node keeps the choice.
    KiMsgWarning("[%s] `%s': cannot write padded cropped-image in tiled-format -- disabling tiling on \"%s\"",
                 KiNodeEntryGetName(KiNodeGetNodeEntry(r.node)), KiNodeGetName(r.node),
                 FileNameParam(r.node).c_str());
    {
      // Drivers open before any worker starts, so the render may change its own node here.
      const SceneWriteScope scope;
      KiNodeSetBool(r.node, "tiled", false);
    }
    // The option was copied from the node before the check, so changing the node alone would not
    // affect this open.
    o.tiled = 0;
  }
  r.spec->attribute("compression", KiNodeGetStr(r.node, "compression"));
  // Uses the final value: a padded crop with append on has just lost its tiling, so it is refused
  // here although the user asked for tiles.
  return AppendNeedsTiles(r, o.tiled);
}

// --- the table --------------------------------------------------------------------------

enum FormatRow { kExr, kJpeg, kPng, kTiff };

// One row of the table. The methods below are templates over the row number, so each format gets
// its own set of functions without looking up its row at run time.
struct FileFormat {
  const char* extensions[2];
  uint32_t accepted;     // a bit per pixel type
  bool several_outputs;  // outputs share the file as channel layers
  bool resumable;        // tiles kept by an append are not rendered again
  void (*parameters)(KtList*, KtMetaDataStore*);
  bool (*configure)(const OpenRequest&);
};

constexpr uint32_t kEightBitTypes =
    Bit(KI_TYPE_INT) | Bit(KI_TYPE_BOOLEAN) | Bit(KI_TYPE_FLOAT) | Bit(KI_TYPE_RGB) | Bit(KI_TYPE_RGBA);
constexpr uint32_t kVectorTypes = Bit(KI_TYPE_VECTOR) | Bit(KI_TYPE_POINT);

// Rows are picked by FormatRow, so their order must follow that enum. The extension lists end with
// a null.
constexpr FileFormat kFormats[] = {
    {{"exr", nullptr},
     Bit(KI_TYPE_INT) | Bit(KI_TYPE_FLOAT) | Bit(KI_TYPE_RGB) | Bit(KI_TYPE_RGBA) | kVectorTypes,
     true,
     true,
     ExrParameters,
     ConfigureExr},
    {{"jpg", nullptr}, kEightBitTypes, false, false, JpegParameters, ConfigureJpeg},
    {{"png", nullptr}, kEightBitTypes, false, false, PngParameters, ConfigurePng},
    {{"tif", nullptr}, kEightBitTypes | kVectorTypes, false, true, TiffParameters, ConfigureTiff},
};

// --- the methods ------------------------------------------------------------------------

template <int F>
bool SupportsPixelType(const KtNode*, uint8_t type) {
  // The bound comes first because Bit would shift too far for a type of 32 or more.
  return type < 32 && (kFormats[F].accepted & Bit(type)) != 0;
}

template <int F>
const char** Extensions() {
  // The cast only satisfies the signature of the method table. The array is constant, so a caller
  // must not write through the pointer.
  return const_cast<const char**>(kFormats[F].extensions);
}

ImageOutputOptions BaseOptions(KtBBox2 display, KtBBox2 data, int bucket_size) {
  ImageOutputOptions o;
  o.bucket_size = bucket_size;
  o.data_min[0] = data.minx, o.data_min[1] = data.miny, o.data_max[0] = data.maxx, o.data_max[1] = data.maxy;
  o.display_min[0] = display.minx, o.display_min[1] = display.miny;
  o.display_max[0] = display.maxx, o.display_max[1] = display.maxy;
  // True when the data window sticks out on at least one side. With a display of 0 to 639, data
  // from -10 to 649 is overscan, while a crop from 100 to 200 is not.
  o.overscan = data.minx < display.minx || data.miny < display.miny || data.maxx > display.maxx ||
               data.maxy > display.maxy;
  return o;
}

// Runs a method of the driver. Memory that runs out inside it fails the driver's file for the
// pass, with the error, instead of leaving the driver as an exception, which would end the host.
template <class Method>
void Guarded(KtNode* node, Method&& method) noexcept {
  // Only std::bad_alloc is handled; another exception would meet the noexcept and end the process.
  try {
    method();
  } catch (const std::bad_alloc&) {
    ImageOutputState* s = StateOf(node);
    // Later buckets of a tiled file see this flag and neither claim a buffer nor write.
    if (s) s->write_failed.store(true, std::memory_order_relaxed);
    // Read as a plain pointer, not through FileNameParam, whose string could need memory just when
    // there is none. It serves when no state is stored, as during Open before ImageOutputOpen has
    // returned.
    const char* given = KiNodeGetStr(node, "filename");
    OutputOutOfMemory(s ? s->file.get() : nullptr, node, s ? s->file_name.c_str() : given ? given : "");
  }
}

// Prepares the options in three steps: the windows common to the formats, then the format's own
// configure, then ImageOutputOpen. If a step fails the cell stays null, and the bucket methods
// have no file to work on.
template <int F>
void Open(KtNode* node, KtOutputIterator* outputs, KtBBox2 display, KtBBox2 data, int bucket_size) {
  ImageOutputState** cell = StateCell(node);
  if (!cell) return;
  ImageOutputDiscard(std::exchange(*cell, nullptr));  // a pass that was never closed
  Guarded(node, [&] {
    ImageOutputOptions options = BaseOptions(display, data, bucket_size);
    OIIO::ImageSpec spec;
    const OpenRequest request = {node, outputs, display, data, &options, &spec};
    // Taken before the configuration, so that a changed count afterwards tells a failure with a
    // lack of memory from one with another cause.
    const uint64_t allocation_failures = AllocationFailuresOnThisThread();
    if (kFormats[F].configure(request))
      *cell = ImageOutputOpen(node, FileNameParam(node).c_str(), &options, &spec, outputs);
    // The reason is in the log.
    if (!*cell) NoteDriverFailure(AllocationFailuresOnThisThread() != allocation_failures);
  });
}

template <int F>
bool NeedsBucket(KtNode* node, int x, int y, int, int, int) {
  // Formats that cannot resume render each bucket; the others ask the state, which knows the tiles
  // kept by an append.
  return !kFormats[F].resumable || ImageOutputNeedsBucket(StateOf(node), x, y);
}

void PrepareBucket(KtNode*, int, int, int, int, int) {}

// Converts the bucket into memory. For a tiled file that is a buffer of the calling worker, so
// WriteBucket must follow on the same worker to find it.
void ProcessBucket(KtNode* node, KtOutputIterator* outputs, KtAOVSampleIterator*, int x, int y, int width,
                   int height, int) {
  Guarded(node, [&] { ImageOutputConvertBucket(StateOf(node), x, y, width, height, outputs); });
}

void WriteBucket(KtNode* node, KtOutputIterator*, KtAOVSampleIterator*, int x, int y, int width, int) {
  Guarded(node, [&] { ImageOutputWriteTile(StateOf(node), node, x, y, width); });
}

void Close(KtNode* node, KtOutputIterator*) {
  ImageOutputState** cell = StateCell(node);
  // The cell is emptied before the close begins, so the state cannot be reached or freed twice. A
  // second Close passes null, on which ImageOutputClose returns at once.
  if (cell) Guarded(node, [&] { ImageOutputClose(std::exchange(*cell, nullptr), node); });
}

template <int F>
void Initialize(KtNode* node, void*) {
  auto* data = static_cast<FileDriverData*>(KiDriverGetLocalData(node));
  // Existing data is reused when the node is initialized again. A failed allocation gives null,
  // which StateCell reports to the other methods.
  if (!data) data = new (std::nothrow) FileDriverData();
  KiDriverInitialize(node, kFormats[F].several_outputs, data);
  if (data && KiDriverGetLocalData(node) != data) delete data;  // no record could be made
}

// A file still open here is discarded, not closed as an image. The data must be fetched and
// deleted before KiDriverDestroy takes the node's driver record away.
void Finish(KtNode* node) {
  auto* data = static_cast<FileDriverData*>(KiDriverGetLocalData(node));
  if (data) ImageOutputDiscard(data->state);
  delete data;
  KiDriverDestroy(node);
}

template <int F>
constexpr KtCommonMethods kCommon = {kFormats[F].parameters, Initialize<F>, nullptr, Finish};

template <int F>
constexpr KtDriverMethods kDriver = {SupportsPixelType<F>, Extensions<F>, Open<F>,     NeedsBucket<F>,
                                     PrepareBucket,        ProcessBucket, WriteBucket, Close};

}  // namespace

// Constants at namespace scope are local to their source file by default. Declaring them extern
// first gives the definitions below external linkage.
extern const KtNodeMethods kDriverExrMethods, kDriverJpegMethods, kDriverPngMethods, kDriverTiffMethods;
const KtNodeMethods kDriverExrMethods = {&kCommon<kExr>, &kDriver<kExr>};
const KtNodeMethods kDriverJpegMethods = {&kCommon<kJpeg>, &kDriver<kJpeg>};
const KtNodeMethods kDriverPngMethods = {&kCommon<kPng>, &kDriver<kPng>};
const KtNodeMethods kDriverTiffMethods = {&kCommon<kTiff>, &kDriver<kTiff>};

}  // namespace kivrel
