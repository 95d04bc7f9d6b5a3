// driver_deepexr: a raw driver that writes deep OpenEXR files. It asks for the depth, back
// depth and opacity of every depth of every camera sample besides its outputs' AOVs, merges
// each bucket's samples into a few deep samples per pixel, and writes them bucket by bucket as
// tiles, or as scanlines once a row of buckets and all rows above it are complete.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <string_view>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "core/log.h"
#include "drivers/deep_exr.h"
#include "drivers/driver_record.h"
#include "drivers/image_output.h"
#include "filters/filter_record.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "ki/version.h"
#include "scene/param_types.h"

namespace kivrel {

// Turns a bucket's corner into its index, row by row. With 64-pixel buckets, minx 10 and 3 buckets
// per row, x = 74 gives dx 64 and i = 1; in the second row of buckets j = 1, so the index is 1 * 3
// + 1 = 4. The 64-bit differences cannot overflow, and a corner off the grid gives null.
DeepBucket* DeepExrData::bucketAt(int x, int y) {
  if (bucket_size <= 0 || buckets_per_row <= 0) return nullptr;
  const int64_t dx = int64_t(x) - data_window.minx, dy = int64_t(y) - data_window.miny;
  if (dx < 0 || dy < 0 || dx % bucket_size || dy % bucket_size) return nullptr;
  const int64_t i = dx / bucket_size, j = dy / bucket_size;
  // Without this test a column past the right edge would land on a bucket of the next row.
  if (i >= buckets_per_row) return nullptr;
  const uint64_t index = uint64_t(j) * uint64_t(buckets_per_row) + uint64_t(i);
  return index < buckets.size() ? &buckets[index] : nullptr;
}

// Empties what an open lays out, but keeps the settings read by Update. With buckets_per_row at 0,
// bucketAt answers null until SizeStorage has built the next grid.
void DeepExrData::clearPass() {
  channel_types.clear(), channel_names.clear(), channel_filtered.clear(), channel_tolerance.clear();
  layers.clear();
  buckets = {};
  rows_remaining.clear();
  buckets_per_row = 0;
}

namespace {

// ---- parameters -------------------------------------------------------------------------

void Parameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamStr(params, -1, "filename", "deep.exr");
  KiNodeParamBool(params, -1, "tiled", false);
  KiNodeParamBool(params, -1, "subpixel_merge", true);
  KiNodeParamBool(params, -1, "use_RGB_opacity", false);
  KiNodeParamFlt(params, -1, "alpha_tolerance", 0.01f);
  KiNodeParamFlt(params, -1, "depth_tolerance", 0.01f);
  KiNodeParamBool(params, -1, "alpha_half_precision", false);
  KiNodeParamBool(params, -1, "depth_half_precision", false);
  // The three layer arrays start empty, which leaves each output its default: no tolerance of its
  // own, filtering chosen by type, and full precision.
  KiNodeParamArray(params, -1, "layer_tolerance", KiArrayAllocate(0, 1, KI_TYPE_FLOAT));
  KiNodeParamArray(params, -1, "layer_enable_filtering", KiArrayAllocate(0, 1, KI_TYPE_BOOLEAN));
  KiNodeParamArray(params, -1, "layer_half_precision", KiArrayAllocate(0, 1, KI_TYPE_BOOLEAN));
}

// The entries of fixed_aovs without the null end mark. Entry i belongs to output i -
// kFixedEntries, which is also its index in the layer arrays.
constexpr uint32_t kFixedEntries = 3;
// Stands for an entry with no element in layer_tolerance. The fixed entries get it too, as depth
// and opacity have their own tolerances in the record.
constexpr float kNoTolerance = 1000000.0f;

DeepExrData* DataOf(const KtNode* node) { return static_cast<DeepExrData*>(KiDriverGetLocalData(node)); }

const char* FileName(const KtNode* node) {
  const char* name = KiNodeGetStr(node, "filename");
  return name ? name : "";
}

// The record and its three fixed AOVs; run before every render.
void Update(KtNode* node, void*) {
  // A record from an earlier update is reused, so its address stays the same for as long as the
  // node keeps it.
  DeepExrData* d = DataOf(node);
  if (!d) d = new (std::nothrow) DeepExrData();
  if (!d) return;
  d->use_rgb_opacity = KiNodeGetBool(node, "use_RGB_opacity");
  d->fixed_aovs[0] = "FLOAT Z";
  d->fixed_aovs[1] = "FLOAT ZBack";
  d->fixed_aovs[2] = d->use_rgb_opacity ? "RGB opacity" : "FLOAT A";
  d->fixed_aovs[3] = nullptr;
  // The writer goes first, since destroying it may still write into the file.
  d->output.reset();
  d->file.reset();
  d->filter_width = 1.0f;
  // The fixed list must be complete here, as the node takes it together with the record.
  KiRawDriverInitialize(node, d->fixed_aovs, true, d);
  if (KiDriverGetLocalData(node) != d) {  // no record could be made
    delete d;
    return;
  }
  d->tiled = KiNodeGetBool(node, "tiled");
  d->subpixel_merge = KiNodeGetBool(node, "subpixel_merge");
}

// Update makes the record when it finds none, so the first set-up needs no code of its own.
void Initialize(KtNode* node, void* values) { Update(node, values); }

void Finish(KtNode* node) {
  delete DataOf(node);
  KiDriverDestroy(node);
}

// ---- open: the outputs and the filter ---------------------------------------------------

const OutputRecord* OutputAt(const KtOutputIterator* it, size_t i) {
  // Null for a missing iterator, list or registry and for an index past the end, so a loop over
  // the outputs can use the null as its end.
  if (!it || !it->registry || !it->list || i >= it->list->size()) return nullptr;
  const uint32_t index = (*it->list)[i];
  return index < it->registry->outputs.size() ? &it->registry->outputs[index] : nullptr;
}

// Builds the list that the channels are laid out from: the fixed entries first, then one "TYPE
// name" string per output. An RGB output called diffuse becomes "RGB diffuse". The iterator is
// reset before the walk so that no output is missed, and after it so that the next user starts at
// the beginning.
void CollectEntries(DeepExrData* d, KtOutputIterator* outputs) {
  d->entries.assign(d->fixed_aovs, d->fixed_aovs + kFixedEntries);
  KtString name;
  int type = 0;
  KiOutputIteratorReset(outputs);
  while (KiOutputIteratorGetNext(outputs, &name, &type, nullptr) && type != KI_TYPE_NONE)
    d->entries.push_back(std::string(KiParamGetTypeName(uint8_t(type))) + " " + name.c_str());
  KiOutputIteratorReset(outputs);
}

const char* const kDeepFilters[] = {"box_filter",      "disk_filter",   "triangle_filter",
                                    "cone_filter",     "cubic_filter",  "catrom_filter",
                                    "cook_filter",     "mitnet_filter", "video_filter",
                                    "gaussian_filter", "sinc_filter",   "blackman_harris_filter"};

float BoxWeight(float, float, float) { return 1.0f; }

// Settles on one filter for the whole file, because a pixel's deep samples are shared by all
// layers. The first output that has a filter decides; the first one that disagrees causes a single
// warning and ends the search.
void ChooseFilter(DeepExrData* d, const KtNode* node, const KtOutputIterator* outputs) {
  // The box filter is set before any test, so each early return below leaves a usable weight and
  // width.
  d->filter_weight = BoxWeight, d->filter_width = 1.0f;
  const KtNode* filter = nullptr;
  for (size_t i = 0; const OutputRecord* o = OutputAt(outputs, i); ++i) {
    if (!o->filter) continue;
    if (!filter) {
      filter = o->filter;
    } else if (o->filter != filter) {
      KiMsgWarning(
          "%s deep driver output requires all AOVs to have the same filter, will use filter \"%s\" of type "
          "\"%s\"",
          Label(node).c_str(), KiNodeGetName(filter), KiNodeEntryGetName(KiNodeGetNodeEntry(filter)));
      break;
    }
  }
  if (!filter) {
    KiMsgWarning("%s no filter specified, will use box filter", Label(node).c_str());
    return;
  }
  const std::string_view type = KiNodeEntryGetName(KiNodeGetNodeEntry(filter));
  const FilterRecord* r = FilterRecordOf(filter);
  // Both tests are needed: the type must be on the list, and its record must really hold a weight
  // function to call.
  const bool known =
      std::find(std::begin(kDeepFilters), std::end(kDeepFilters), type) != std::end(kDeepFilters);
  if (!known || !r || !r->weight) {
    KiMsgWarning("%s filter \"%s\" of type \"%s\" is not supported, will use box filter", Label(node).c_str(),
                 KiNodeGetName(filter), std::string(type).c_str());
    return;
  }
  d->filter_weight = r->weight, d->filter_width = r->width;
}

// ---- open: the header -------------------------------------------------------------------

void SetCamera(DeepExrData* d, OIIO::ImageSpec* spec) {
  KtMatrix W, S, Winv, P;
  KiDriverGetMatrices(W, S);
  spec->attribute("worldToCamera", OIIO::TypeMatrix, &W[0][0]);
  spec->attribute("worldToNDC", OIIO::TypeMatrix, &S[0][0]);
  // S takes the world to the screen and equals W times the projection, so the inverse of W times S
  // leaves the projection alone, from camera to screen.
  KiM4Invert(W, Winv);
  KiM4Mult(P, Winv, S);
  // A window one pixel wide or high spans no distance between its first and last pixel.
  const int64_t wx = std::max<int64_t>(1, int64_t(d->display_window.maxx) - d->display_window.minx);
  const int64_t wy = std::max<int64_t>(1, int64_t(d->display_window.maxy) - d->display_window.miny);
  // The screen spans 2 units from -1 to 1; dividing one pixel's share by the projection's scale
  // brings it back to camera space. With wx = 1000 and a scale of 2, the size is 0.002 / 2 =
  // 0.001, at unit depth for a perspective camera.
  d->pixel_size_x = (2.0f / float(wx)) / P[0][0];
  d->pixel_size_y = (2.0f / float(wy)) / P[1][1];
  // This element is what depth contributes to the homogeneous w. An orthographic projection has 0
  // there, since its scale does not change with depth.
  d->orthographic = P[2][3] < 0.5f;
}

void SetStamp(OIIO::ImageSpec* spec) {
  spec->attribute("kivrel", std::string(KI_VERSION) + " " + KiGetCompileOptions());
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // Fills a local struct, where localtime would hand out one shared by all threads.
  localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%4d:%02d:%02d %2d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  spec->attribute("DateTime", text);
}

// One half bit per entry: the layers' array (empty for none, one value for all, or one per
// output), then the fixed channels' own switches: depth for Z and ZBack, alpha for the opacity.
std::vector<uint8_t> HalfBits(const DeepExrData& d, const KtNode* node) {
  // Cannot wrap below zero, because CollectEntries has already put the fixed entries in.
  const size_t outputs = d.entries.size() - kFixedEntries;
  std::vector<uint8_t> half(d.entries.size(), 0);
  const KtArray* a = KiNodeGetArray(node, "layer_half_precision");
  const uint32_t n = a ? a->nelements : 0;
  if (n == 1) {
    // A single value covers the fixed entries as well. The depth switch below replaces it for Z
    // and ZBack, while the opacity keeps it or takes its own switch, whichever is on.
    std::fill(half.begin(), half.end(), KiArrayGetBool(a, 0));
  } else if (n == outputs && n > 0) {
    for (uint32_t k = 0; k < n; ++k) half[kFixedEntries + k] = KiArrayGetBool(a, k);
  } else if (n > 0 && outputs > 0) {
    // A list of any other length is ignored as a whole: with 4 outputs and 2 values, all 4 layers
    // stay at full precision.
    KiMsgWarning("%s half_precision attribute length mismatch: should be 1 or %d", Label(node).c_str(),
                 int(outputs));
  }
  const bool depth = KiNodeGetBool(node, "depth_half_precision");
  half[0] = half[1] = depth;
  half[2] = half[2] || KiNodeGetBool(node, "alpha_half_precision");
  return half;
}

// ---- open: the channels -----------------------------------------------------------------

struct EntryOptions {
  // Indexed by output, so without the fixed entries, whereas half below has one element for each
  // entry, fixed ones included.
  const KtArray* filtering;
  const KtArray* tolerance;
  std::vector<uint8_t> half;
  AOVLayout* layout;
};

// One entry string taken apart, with the options that apply to it. It lives only until AddEntry
// has turned it into channels.
struct Entry {
  std::string type, name;
  bool filter;
  float tolerance;
  bool half;
  bool fixed;
};

// Splits at the first blank and ends the name at the second, if there is one: "RGB opacity" gives
// type "RGB" and name "opacity". A string without a blank is all type and has an empty name.
Entry ReadEntry(const DeepExrData& d, const EntryOptions& o, size_t i) {
  Entry e;
  const std::string& text = d.entries[i];
  const size_t blank = text.find(' ');
  e.type = text.substr(0, blank);
  e.name = blank == std::string::npos ? "" : text.substr(blank + 1, text.find(' ', blank + 1) - blank - 1);
  e.fixed = i < kFixedEntries;
  e.half = o.half[i] != 0;
  // Wraps round for a fixed entry, which is harmless because those return before k is used.
  const size_t k = i - kFixedEntries;
  e.filter = true;
  e.tolerance = kNoTolerance;
  if (e.fixed) return e;
  // An array shorter than the outputs is accepted here, and the outputs past its end take the
  // default. One element therefore covers only the first output, unlike the single value of
  // layer_half_precision. By default integers, points and vectors are left unfiltered.
  if (o.filtering && o.filtering->nelements > k)
    e.filter = KiArrayGetBool(o.filtering, uint32_t(k));
  else
    e.filter = e.type != "INT" && e.type != "POINT" && e.type != "VECTOR";
  if (o.tolerance && o.tolerance->nelements > k) e.tolerance = KiArrayGetFlt(o.tolerance, uint32_t(k));
  return e;
}

// Looks the AOV up by name and type together and turns the pointer found into an index, by its
// distance from the start of the slots.
int32_t SlotOf(AOVLayout* layout, const std::string& name, const std::string& type) {
  if (!layout) return -1;
  const AOVSlot* s = FindAOVSlot(layout, KtString(name.c_str()), uint8_t(ParamTypeFromName(type.c_str())));
  return s ? int32_t(s - layout->slots.data()) : -1;
}

// Appends a layer and its channels. The image description and the record's channel lists grow in
// step, so one index means the same channel in all of them, and a layer's channels lie side by
// side from first.
void AddLayer(DeepExrData* d, OIIO::ImageSpec* spec, const Entry& e, DeepLayer layer,
              const std::vector<std::string>& names, OIIO::TypeDesc type, bool filtered, AOVLayout* layout) {
  layer.name = KtString(e.name.c_str());
  // Must be read before the loop adds channels. After Z, ZBack and A, an RGB layer starts at 3 and
  // the next layer at 6.
  layer.first = d->channelCount();
  layer.slot = SlotOf(layout, e.name, e.type);
  for (const std::string& n : names) {
    spec->channelnames.push_back(n);
    spec->channelformats.push_back(type);
    d->channel_names.push_back(n);
    d->channel_types.push_back(type);
    d->channel_filtered.push_back(filtered);
    d->channel_tolerance.push_back(e.tolerance);
  }
  d->layers.push_back(layer);
}

// The main image gets the bare names R, G and B that OpenEXR viewers look for, and no A, since
// opacity comes from the fixed entries. Other layers prefix their own name: "N" of type VECTOR
// gives N.X, N.Y and N.Z.
std::vector<std::string> TripleNames(const Entry& e) {
  if (e.name == "RGBA") return {"R", "G", "B"};
  if (e.type == "VECTOR" || e.type == "POINT") return {e.name + ".X", e.name + ".Y", e.name + ".Z"};
  return {e.name + ".R", e.name + ".G", e.name + ".B"};
}

// The layers that a volume writes on its own depth rows, whose values a slice shares out. A
// layer left out of this list is zero in every slice, and so in every volume sample of the file.
bool IsColourSlice(std::string_view name) {
  return name == "RGBA" || name == "volume" || name == "volume_direct" || name == "volume_indirect" ||
         name == "volume_opacity";
}

// Decides whether an entry becomes a layer, and how its values are treated. Some entries add
// nothing, so a layer's index in d->layers can differ from its entry's index; only the fixed
// entries are sure of their places.
void AddEntry(DeepExrData* d, const KtNode* node, OIIO::ImageSpec* spec, const Entry& e, AOVLayout* layout) {
  const OIIO::TypeDesc real = e.half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT;
  DeepLayer l;
  if (e.type == "INT") {
    // Identifiers are never filtered or multiplied: a weighted mean of two ids would be the id of
    // some unrelated object. Integer channels are 32-bit, whatever the half switch says.
    const bool id = e.name == "ID";
    l.type = DeepLayerType::kInt;
    l.premultiply = l.filtered = e.filter && !id;
    AddLayer(d, spec, e, l, {id ? "id" : e.name}, OIIO::TypeDesc::UINT, l.filtered, layout);
  } else if (e.type == "FLOAT") {
    // The fixed entries already supply these three names, so an output asking for one is dropped;
    // a second channel of the same name would clash. Only A with RGB opacity needs a warning,
    // because then the file has no A channel at all.
    const bool reserved = e.name == "A" || e.name == "Z" || e.name == "ZBack";
    if (reserved && !e.fixed) {
      if (e.name == "A" && d->use_rgb_opacity)
        KiMsgWarning(
            "%s ignoring A channel and using RGB opacity instead: set RGB_opacity to false for single "
            "channel "
            "alpha",
            Label(node).c_str());
      return;
    }
    l.type = DeepLayerType::kFloat;
    l.premultiply = l.filtered = e.filter && !reserved;
    AddLayer(d, spec, e, l, {e.name}, real, l.filtered, layout);
  } else if (e.type == "RGB" || e.type == "RGBA" || e.type == "POINT" || e.type == "VECTOR") {
    l.type = DeepLayerType::kTriple;
    if (e.name == "opacity") {
      // As with A above, only the fixed entry creates the channels. An output called opacity adds
      // nothing, and is reported only when the file carries a single alpha instead.
      if (e.fixed) {
        AddLayer(d, spec, e, l, {"AR", "AG", "AB"}, real, false, layout);
      } else if (!d->use_rgb_opacity) {
        KiMsgWarning(
            "%s ignoring RGB opacity channel and using single alpha channel instead: set RGB_opacity to true "
            "for "
            "RGB alpha",
            Label(node).c_str());
      }
      return;
    }
    l.filtered = e.filter;
    // RGBA is filtered like other colours, but its values are taken without multiplying by the
    // opacity.
    l.premultiply = e.filter && e.name != "RGBA";
    l.colour = IsColourSlice(e.name);
    AddLayer(d, spec, e, l, TripleNames(e), real, e.filter, layout);
  } else {
    KiMsgWarning("%s Unrecognized channel type in deep OpenEXR2 open: %s", Label(node).c_str(),
                 e.type.c_str());
  }
}

// Needs the entries from CollectEntries. It reads the tolerances here, at open, and not in Update
// with the other settings.
void LayOutChannels(DeepExrData* d, const KtNode* node, OIIO::ImageSpec* spec, AOVLayout* layout) {
  EntryOptions o{KiNodeGetArray(node, "layer_enable_filtering"), KiNodeGetArray(node, "layer_tolerance"),
                 HalfBits(*d, node), layout};
  d->alpha_tolerance = KiNodeGetFlt(node, "alpha_tolerance");
  d->depth_tolerance = KiNodeGetFlt(node, "depth_tolerance");
  spec->channelnames.clear(), spec->channelformats.clear();
  for (size_t i = 0; i < d->entries.size(); ++i) AddEntry(d, node, spec, ReadEntry(*d, o, i), layout);
  // Counted after the loop, since skipped entries add no channels.
  spec->nchannels = int(d->channelCount());
  // These indices hold because the fixed entries are laid out first: Z is 0, ZBack is 1 and the
  // opacity starts at 2, which is AR when the opacity is RGB.
  spec->z_channel = 0;
  spec->alpha_channel = 2;
}

// Rounds the grid up so that partial buckets at the right and bottom edges count. A window of 1920
// by 1080 with 64-pixel buckets gives 30 per row and 17 rows, so 510 buckets, and each row starts
// with 30 left to write.
void SizeStorage(DeepExrData* d) {
  const int64_t w = int64_t(d->data_window.maxx) - d->data_window.minx + 1;
  const int64_t h = int64_t(d->data_window.maxy) - d->data_window.miny + 1;
  const int64_t b = d->bucket_size;
  // The grid stays empty after this return, so bucketAt finds no bucket in it.
  if (w <= 0 || h <= 0 || b <= 0) return;
  d->buckets_per_row = int32_t((w + b - 1) / b);
  const int64_t rows = (h + b - 1) / b;
  d->buckets.resize(size_t(d->buckets_per_row) * size_t(rows));
  d->rows_remaining.assign(size_t(rows), d->buckets_per_row);
}

// The writer of a new temporary beside the file, opened with the image description; false,
// with the reason.
bool StartWriter(DeepExrData* d, const KtNode* node, const OIIO::ImageSpec& spec, std::string* reason) {
  d->file.reset(new (std::nothrow) OutputFile());
  if (!d->file) {
    *reason = "out of memory";
    return false;
  }
  if (!d->file->create(d->file_name, DriverLabel(node))) {
    *reason = d->file->reason();
    return false;
  }
  d->output = OIIO::ImageOutput::create("exr", "");
  // Without a writer object the reason has to come from the library's global error; later failures
  // are asked of the writer itself.
  if (!d->output) {
    *reason = OneLogLine(OIIO::geterror());
    return false;
  }
  // The image library writes deep files by name only.
  const std::string& path = d->file->pathForWriter();
  // Asking for the path can itself fail, so the file's state is checked before the path is used.
  if (d->file->failed()) {
    *reason = d->file->reason();
    return false;
  }
  if (d->output->open(path, spec, OIIO::ImageOutput::Create)) return true;
  *reason = d->file->inTargetTerms(OneLogLine(d->output->geterror()));
  return false;
}

// Gathers each way the start can fail into one reason and one error. After a failure both writer
// and file are gone, and the bucket methods, which test for the writer, then do nothing.
void Create(DeepExrData* d, const KtNode* node, const OIIO::ImageSpec& spec) {
  d->file_name = FileName(node);
  d->write_failed = false;
  std::string reason;
  bool ok = false, out_of_memory = false;
  try {
    ok = StartWriter(d, node, spec, &reason);
  } catch (const std::bad_alloc&) {
    // This handler must precede the general one, as bad_alloc derives from std::exception and
    // would be caught there without setting the flag.
    reason = "out of memory";
    out_of_memory = true;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (ok) return;
  if (reason.empty()) reason = "the image library gave no reason";
  // Taken from the file while it still exists; it is destroyed a few lines below.
  if (d->file) reason += d->file->keptNote();
  KiMsgError("%s Failed deep OpenEXR2 open: \"%s\": %s", Label(node).c_str(), d->file_name.c_str(),
             reason.c_str());
  DropWriter(&d->output);
  d->file.reset();
  NoteDriverFailure(out_of_memory);
}

// Runs a method of the driver. Memory that runs out inside it fails the pass's file, with the
// error, instead of leaving the driver as an exception, which would end the host.
template <class Method>
void Guarded(KtNode* node, Method&& method) noexcept {
  // Only running out of memory is handled here. Any other exception would reach the noexcept
  // boundary and terminate the process, so a method must catch its own, as Create does.
  try {
    method();
  } catch (const std::bad_alloc&) {
    // The file keeps the failure; the next write under the driver's lock finds it there.
    const DeepExrData* d = DataOf(node);
    OutputOutOfMemory(d ? d->file.get() : nullptr, node, FileName(node));
  }
}

void OpenFile(DeepExrData* d, KtNode* node, KtOutputIterator* outputs, KtBBox2 display, KtBBox2 data,
              int bucket_size) {
  // Anything left from an earlier pass goes first, the writer before its file, so that nothing of
  // it mixes with the new layout.
  DropWriter(&d->output);
  d->file.reset();
  d->clearPass();
  CollectEntries(d, outputs);
  // SetCamera and SizeStorage read these from the record, so they are set before either runs.
  d->display_window = display, d->data_window = data, d->bucket_size = bucket_size;
  ChooseFilter(d, node, outputs);
  OIIO::ImageSpec spec;
  spec.x = data.minx, spec.y = data.miny;
  // Box corners are inclusive, hence the added 1: a window from 0 to 99 is 100 pixels wide.
  spec.width = data.maxx - data.minx + 1, spec.height = data.maxy - data.miny + 1;
  spec.full_x = spec.full_y = 0;
  spec.full_width = display.maxx - display.minx + 1, spec.full_height = display.maxy - display.miny + 1;
  // A tile size of 0 tells the image library to write scanlines.
  spec.tile_width = spec.tile_height = d->tiled ? bucket_size : 0;
  spec.deep = true;
  spec.set_format(OIIO::TypeDesc::FLOAT);
  SetCamera(d, &spec);
  SetStamp(&spec);
  LayOutChannels(d, node, &spec, outputs && outputs->registry ? &outputs->registry->layout : nullptr);
  // Deep OpenEXR data allows only a few compressions; this one packs each scanline by itself.
  spec.attribute("compression", "zips");
  // Tiles are written in whatever order the buckets finish, and this line order lets the file
  // store them as they come.
  if (d->tiled) spec.attribute("openexr:lineOrder", "randomY");
  // Done before Create, so that memory running out here happens before any file has been made.
  SizeStorage(d);
  Create(d, node, spec);
}

void Open(KtNode* node, KtOutputIterator* outputs, KtBBox2 display, KtBBox2 data, int bucket_size) {
  DeepExrData* d = DataOf(node);
  if (!d) return;
  Guarded(node, [&] { OpenFile(d, node, outputs, display, data, bucket_size); });
  // Without a writer the file has no use, and this also covers an open cut short by lack of
  // memory.
  if (!d->output) d->file.reset();
}

// The image library writes deep files through a stream whose last block it flushes without
// looking, so a full disk can cut the end off unseen: every chunk is read back once, one row of
// buckets or one tile at a time, before the file may replace an old one.
bool ReadsBackWhole(const DeepExrData& d) {
  // By format, not by name: the temporary's name has no extension.
  auto in = OIIO::ImageInput::create("exr");
  OIIO::ImageSpec spec;
  // The pending error is fetched only to clear it; the caller reports the failure in its own
  // words.
  if (!in || !in->open(d.file->pathForWriter(), spec)) return (void)OIIO::geterror(), false;
  // At least 1, or the loops below would never advance.
  const int b = std::max(d.bucket_size, 1);
  bool ok = true;
  for (int y = spec.y; ok && y < spec.y + spec.height; y += b) {
    const int y1 = std::min(y + b, spec.y + spec.height);
    // Goes by what the file itself says, not by the driver's setting. The end coordinates are
    // exclusive: with 100 rows and b = 64, the reads cover 0 to 64 and then 64 to 100.
    if (spec.tile_width == 0) {
      OIIO::DeepData dd;
      ok = in->read_native_deep_scanlines(0, 0, y, y1, 0, 0, spec.nchannels, dd);
      continue;
    }
    for (int x = spec.x; ok && x < spec.x + spec.width; x += b) {
      OIIO::DeepData dd;
      const int x1 = std::min(x + b, spec.x + spec.width);
      ok = in->read_native_deep_tiles(0, 0, x, x1, y, y1, 0, 1, 0, spec.nchannels, dd);
    }
  }
  if (!ok) (void)in->geterror();
  return ok;
}

// ---- buckets ----------------------------------------------------------------------------

bool SupportsPixelType(const KtNode*, uint8_t) { return true; }

// Static, because the caller receives the pointer and reads up to the null end mark after this
// function has returned.
const char** Extensions() {
  static const char* kExtensions[] = {"exr", nullptr};
  return kExtensions;
}

bool NeedsBucket(KtNode*, int, int, int, int, int) { return true; }
void PrepareBucket(KtNode*, int, int, int, int, int) {}

void ProcessBucket(KtNode* node, KtOutputIterator*, KtAOVSampleIterator* samples, int x, int y, int width,
                   int height, int) {
  DeepExrData* d = DataOf(node);
  // With no writer the samples could go nowhere, so the merge is skipped too.
  if (d && d->output) Guarded(node, [&] { DeepMergeBucket(d, samples, x, y, width, height); });
}

// Needs none of the iterators: the samples were stored by ProcessBucket, and the corner alone
// finds their bucket again. DeepWriteBucket itself copes with a missing record or writer.
void WriteBucket(KtNode* node, KtOutputIterator*, KtAOVSampleIterator*, int x, int y, int, int) {
  Guarded(node, [&] { DeepWriteBucket(DataOf(node), node, x, y); });
}

// Finishes the file and puts it in place, or leaves the old one as it was.
void CloseFile(DeepExrData* d, const KtNode* node) {
  // An aborted render counts as stopped even if a write failed as well, because the failure is
  // considered only for a render that ran to its end.
  ImageEnd end = RenderAborted() ? ImageEnd::kStopped : ImageEnd::kComplete;
  if (end == ImageEnd::kComplete && d->write_failed) end = ImageEnd::kFailed;
  // A writer that failed a chunk is not asked to finish the file (see the bucket writes).
  if (d->output && end == ImageEnd::kComplete && !d->output->close()) {
    // The error text lives in the writer, so it must be read before DropWriter below.
    KiMsgWarning("%s %s", Label(node).c_str(),
                 d->file->inTargetTerms(OneLogLine(d->output->geterror())).c_str());
    end = ImageEnd::kFailed;
  }
  DropWriter(&d->output);  // a writer never closed still writes its end into the file
  // Has to follow DropWriter: only then has the writer put its last bytes into the file, and a
  // read-back before that could find it short.
  if (end == ImageEnd::kComplete && d->file && !ReadsBackWhole(*d)) {
    d->file->noteIncomplete();
    end = ImageEnd::kFailed;
  }
  EndOutputFile(d->file.get(), DriverLabel(node), end);
}

void Close(KtNode* node, KtOutputIterator*) {
  DeepExrData* d = DataOf(node);
  Guarded(node, [&] {
    KiMsgInfo("%s closing file `%s'", Label(node).c_str(), FileName(node));
    if (d) CloseFile(d, node);
  });
  if (!d) return;
  // Outside the guarded part, so the pass is cleaned up even when memory ran out while closing.
  // The next open then starts without a writer, file or buckets.
  DropWriter(&d->output);
  d->file.reset();  // a file that was not put in place is removed
  d->clearPass();
  d->entries.clear();
}

// Both tables are filled by position, so the order here must follow the fields of the method
// structs.
constexpr KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
constexpr KtDriverMethods kDriver = {SupportsPixelType, Extensions,    Open,        NeedsBucket,
                                     PrepareBucket,     ProcessBucket, WriteBucket, Close};

}  // namespace

// A const object at namespace scope is private to its source file by default; this declaration
// gives the table external linkage, so that other files can refer to it.
extern const KtNodeMethods kDriverDeepExrMethods;
const KtNodeMethods kDriverDeepExrMethods = {&kCommon, &kDriver};

}  // namespace kivrel
