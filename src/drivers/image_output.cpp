// Opening the file of a file driver: the channel layout of its outputs, the image geometry,
// the header attributes and the creation of the file (at once, or over an existing tiled file
// in append mode; a cropped file waits for close).
#include "drivers/image_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "core/memory.h"
#include "core/stats.h"
#include "drivers/driver_record.h"
#include "ki/camera.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "ki/version.h"
#include "scene/options.h"
#include "trace/camera_record.h"

namespace kivrel {

// The writer is dropped in the body, before the members are destroyed, because closing it may
// still write into the file that the state also owns.
ImageOutputState::~ImageOutputState() {
  DropWriter(&writer);
  // The state owns these raw buffers, one slot for each worker and a last one for other threads,
  // so they are freed here.
  for (uint8_t* b : tile_buffers) KiFree(b);
}

std::string DriverLabel(const KtNode* node) {
  return std::string("[") + KiNodeEntryGetName(KiNodeGetNodeEntry(node)) + "] " + KiNodeGetName(node);
}

namespace {

const char* TypeName(uint8_t type) { return KiParamGetTypeName(type); }

// The parameter value, completed with the driver's first extension when it has none: a '.'
// after the last path separator.
std::string CompleteFileName(const char* name, const char* extension) {
  // A null name counts as empty. With extension "exr", "render.v2/beauty" becomes
  // "render.v2/beauty.exr", because its only dot lies at 6, before the slash at 9. "beauty.0001"
  // is returned unchanged: whatever follows the last dot counts as an extension, known or not.
  const std::string s = name ? name : "";
  const size_t slash = s.find_last_of("/\\");
  const size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return s;
  return s + "." + extension;
}

}  // namespace

// OpenWriter picks the writer by this string and not by the file's name: a driver whose first
// extension is "exr" writes that format even into a file given as "out.jpg". A type with no list,
// or an empty one, yields an empty string rather than null.
const char* DriverFileExtension(const KtNode* node) {
  const char** list = KiDriverExtension(KiNodeGetNodeEntry(node));
  return list && list[0] ? list[0] : "";
}

namespace {

ChannelStore StoreOf(const ImageOutputOptions& o, uint8_t type) {
  switch (o.format) {
    case kFormat8:
      return ChannelStore::kU8;
    case kFormat16:
      return ChannelStore::kU16;
    case kFormat32:
      // Each channel keeps its own type: one 32-bit integer type for the whole file would store
      // colours as whole numbers, zero below 1.
      return o.half_floats && type != KI_TYPE_INT ? ChannelStore::kHalf : ChannelStore::kU32;
    // Both kFormatHalf and kFormatFloat end here, so half files are buffered as 32-bit floats and
    // narrowed by the image library when it writes.
    default:
      return ChannelStore::kFloat;
  }
}

}  // namespace

uint32_t ChannelStoreBytes(ChannelStore s) {
  switch (s) {
    case ChannelStore::kU8:
      return 1;
    case ChannelStore::kU16:
    case ChannelStore::kHalf:
      return 2;
    // Covers kU32 and kFloat. These sizes have to match the types of ChannelStoreType, since the
    // pixel offsets are summed from them.
    default:
      return 4;
  }
}

OIIO::TypeDesc ChannelStoreType(ChannelStore s) {
  switch (s) {
    case ChannelStore::kU8:
      return OIIO::TypeDesc::UINT8;
    case ChannelStore::kU16:
      return OIIO::TypeDesc::UINT16;
    case ChannelStore::kU32:
      return OIIO::TypeDesc::UINT32;
    case ChannelStore::kHalf:
      return OIIO::TypeDesc::HALF;
    default:
      return OIIO::TypeDesc::FLOAT;
  }
}

namespace {

OIIO::TypeDesc FileTypeOf(int32_t format) {
  switch (format) {
    case kFormat8:
      return OIIO::TypeDesc::UINT8;
    case kFormat16:
      return OIIO::TypeDesc::UINT16;
    // Differs on purpose from the buffer form, which StoreOf leaves at float for this format.
    case kFormatHalf:
      return OIIO::TypeDesc::HALF;
    case kFormat32:
      return OIIO::TypeDesc::UINT32;
    default:
      return OIIO::TypeDesc::FLOAT;
  }
}

// The rectangle the file covers, before any shift of a negative origin.
void ImageRectangle(ImageOutputState* s, const ImageOutputOptions& o) {
  // The bounds are inclusive, hence the 1: columns 0 to 639 make a width of 640.
  const int32_t display_w = o.display_max[0] - o.display_min[0] + 1;
  const int32_t display_h = o.display_max[1] - o.display_min[1] + 1;
  // Without padding the file holds just the data window: data columns 100 to 199 give origin 100
  // and width 100.
  if (!o.padded) {
    s->origin[0] = o.data_min[0], s->origin[1] = o.data_min[1];
    s->width = o.data_max[0] + 1 - o.data_min[0];
    s->height = o.data_max[1] + 1 - o.data_min[1];
  } else if (!o.overscan) {
    s->origin[0] = s->origin[1] = 0;
    s->width = display_w, s->height = display_h;
  } else {
    // The union of the data window and a display window placed at zero. With data columns -10 to
    // 649 and a display 640 wide, the origin is -10 and the width is max(649, 639) + 1 + 10 = 660.
    s->origin[0] = std::min(o.data_min[0], 0), s->origin[1] = std::min(o.data_min[1], 0);
    s->width = std::max(o.data_max[0], display_w - 1) + 1 - s->origin[0];
    s->height = std::max(o.data_max[1], display_h - 1) + 1 - s->origin[1];
  }
}

// Builds the channel list while the outputs are walked. The names in the spec and the forms in the
// state's channel_store are parallel lists, so a channel must be appended to both at once; place
// is where that happens.
struct ChannelLayout {
  ImageOutputState* state;
  OIIO::ImageSpec* spec;
  const ImageOutputOptions& options;
  const std::string label;
  // Counts the outputs that got channels; LayOutChannels uses it to decide whether the layer names
  // can be dropped.
  int outputs_taken = 0;

  int channelNamed(const std::string& name) const {
    const auto& names = spec->channelnames;
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : int(it - names.begin());
  }
  // Outputs that were left out have first_channel -1 and do not count, so a later output of the
  // same name still gets its chance. The same test keeps add from finding the entry it has just
  // appended.
  bool known(KtString name) const {
    return std::any_of(state->plan.begin(), state->plan.end(),
                       [&](const OutputPlan& p) { return p.first_channel >= 0 && p.name == name; });
  }
  bool add(KtString name, uint8_t type);
  bool place(OutputPlan* p, const std::vector<std::string>& names, const char* shared_alpha = nullptr);
  void addScalar(OutputPlan* p, const std::string& n);
  void addColor(OutputPlan* p, const std::string& n, uint8_t type);
};

// Gives the output a channel for each of its values' names. A name that an earlier output gave
// is that output's channel, which this output overwrites (the warning says so, unless the name
// is the alpha channel that shared_alpha names, whose warning is the caller's); a channel that
// holds another form of value cannot be shared, and the output is then left out whole.
bool ChannelLayout::place(OutputPlan* p, const std::vector<std::string>& names, const char* shared_alpha) {
  // All names are checked before any channel is added, so a refusal leaves the layout untouched.
  // With half_floats, for instance, an INT output "R" stores kU32; an RGBA output that then asks
  // for "R" as kHalf is refused, and its G, B and A are not added either.
  for (const std::string& n : names) {
    const int c = channelNamed(n);
    if (c >= 0 && state->channel_store[size_t(c)] != p->store) {
      KiMsgWarning(
          "%s: channel \"%s\" of another pixel type is already in file `%s', skipping AOV \"%s\" of type %s",
          label.c_str(), n.c_str(), state->file_name.c_str(), p->name.c_str(), TypeName(p->type));
      return false;
    }
  }
  std::string overwritten;
  // Reuses the channel of a known name and appends the others. An output "N" of type VECTOR makes
  // N.X, N.Y and N.Z; a FLOAT output called "N.X" then lands on the first of these. The caller
  // passes at most four names, the size of the channel array.
  for (size_t i = 0; i < names.size(); ++i) {
    int c = channelNamed(names[i]);
    if (c < 0) {
      c = int(spec->channelnames.size());
      spec->channelnames.push_back(names[i]);
      state->channel_store.push_back(p->store);
    } else if (!shared_alpha || names[i] != shared_alpha) {
      overwritten += (overwritten.empty() ? "\"" : ", \"") + names[i] + "\"";
    }
    p->channel[i] = c;
  }
  if (!overwritten.empty())
    KiMsgWarning("%s: AOV \"%s\" of type %s overwrites channel %s in file `%s'", label.c_str(),
                 p->name.c_str(), TypeName(p->type), overwritten.c_str(), state->file_name.c_str());
  // Setting first_channel is what marks the output as written, so it comes only after every
  // channel has its place. The list of names must not be empty.
  p->first_channel = p->channel[0];
  p->channels = uint8_t(names.size());
  return true;
}

void ChannelLayout::addScalar(OutputPlan* p, const std::string& n) {
  // A lone "A" never replaces an alpha channel that is already there, unlike the alpha of an RGBA
  // output, which takes the role over in addColor.
  if (n == "A" && spec->alpha_channel >= 0) {
    KiMsgWarning("%s: alpha channel already exists, skipping AOV \"%s\" of type %s in file `%s'",
                 label.c_str(), n.c_str(), TypeName(p->type), state->file_name.c_str());
    return;
  }
  if (!place(p, {n})) return;
  if (n == "A") spec->alpha_channel = p->channel[0];
  if (n == "Z" && spec->z_channel < 0) spec->z_channel = p->channel[0];
}

void ChannelLayout::addColor(OutputPlan* p, const std::string& n, uint8_t type) {
  // Only these names give bare R, G, B channels. An RGBA output called "RGB" is not among them and
  // becomes RGB.R, RGB.G, RGB.B and RGB.A.
  const bool plain = n == "RGBA" || (type == KI_TYPE_RGB && n == "RGB");
  const std::string prefix = plain ? "" : n + ".";
  // With skip_alpha an RGBA output is laid out with three channels, and the file's alpha channel
  // stays what it was.
  const bool alpha = type == KI_TYPE_RGBA && !options.skip_alpha;
  std::vector<std::string> names = {prefix + "R", prefix + "G", prefix + "B"};
  if (alpha) names.push_back(prefix + "A");
  // The alpha channel that this output takes over, which keeps its place when it has this
  // output's name for it.
  const int old_alpha = spec->alpha_channel;
  // The name is copied, not referenced, because place may append to the list of names and so move
  // its strings.
  const std::string old_name = old_alpha >= 0 ? spec->channelnames[size_t(old_alpha)] : std::string();
  // The old alpha's name is handed over so that place leaves it out of its own warning; the
  // message below reports it instead. An output that was refused, or has no alpha, must not change
  // alpha_channel.
  if (!place(p, names, alpha && old_alpha >= 0 ? old_name.c_str() : nullptr) || !alpha) return;
  if (old_alpha >= 0)
    KiMsgWarning("%s: overwriting existing alpha channel \"%s\" using AOV \"%s\" of type %s in file `%s'",
                 label.c_str(), old_name.c_str(), n.c_str(), "RGBA", state->file_name.c_str());
  // The alpha role moves even if the channel does not: after "diffuse" of type RGBA, an output
  // "RGBA" appends a new channel A and points here, while diffuse.A remains as an ordinary
  // channel.
  spec->alpha_channel = p->channel[3];
}

// Lays out one output; false for a type that no file can hold.
bool ChannelLayout::add(KtString name, uint8_t type) {
  // The entry is made before any check, so duplicates and refused outputs keep a place in the
  // plan, with first_channel -1, and the plan stays in step with the driver's outputs. The
  // reference holds because nothing else is appended to the plan during this call.
  OutputPlan& p = state->plan.emplace_back();
  p.name = name, p.type = type, p.store = StoreOf(options, type);
  const std::string n = name.c_str();
  if (known(name)) {
    KiMsgWarning("%s: ignoring duplicate AOV \"%s\" of type %s in file `%s'", label.c_str(), n.c_str(),
                 TypeName(type), state->file_name.c_str());
    // A duplicate is not an error: the first output of that name keeps its channels and the walk
    // goes on.
    return true;
  }
  switch (type) {
    case KI_TYPE_INT:
    case KI_TYPE_BOOLEAN:
    case KI_TYPE_FLOAT:
      addScalar(&p, n);
      break;
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      addColor(&p, n, type);
      break;
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      place(&p, {n + ".X", n + ".Y", n + ".Z"});
      break;
    case KI_TYPE_POINT2:
      place(&p, {n + ".X", n + ".Y"});
      break;
    default:
      KiMsgWarning("%s -- cannot write %s to output `%s'", label.c_str(), TypeName(type),
                   state->file_name.c_str());
      // Unlike a channel conflict, which costs one output, an unsupported type stops the layout,
      // and ImageOutputOpen then returns null.
      return false;
  }
  outputs_taken += p.first_channel >= 0;
  return true;
}

bool LayOutChannels(ImageOutputState* s, const KtNode* node, const ImageOutputOptions& o,
                    OIIO::ImageSpec* spec, KtOutputIterator* outputs) {
  // The spec arrives with the driver's own attributes; only its channel description is started
  // afresh.
  spec->channelnames.clear();
  spec->channelformats.clear();
  spec->alpha_channel = spec->z_channel = -1;
  ChannelLayout layout{s, spec, o, DriverLabel(node)};
  const DriverRecord* record = DriverRecordOf(node);
  KiOutputIteratorReset(outputs);
  KtString name;
  int type = 0;
  while (KiOutputIteratorGetNext(outputs, &name, &type, nullptr)) {
    if (!layout.add(name, uint8_t(type))) return false;
    // A driver whose record does not allow several outputs, or that has no record, gets its first
    // output and no more.
    if (!record || !record->multiple_outputs) break;
  }
  KiOutputIteratorReset(outputs);
  s->channel_count = int32_t(spec->channelnames.size());
  uint32_t offset = 0;
  // Channels are packed without padding: three kHalf channels followed by a kU32 lie at offsets 0,
  // 2, 4 and 6, and a pixel takes 10 bytes. A value can thus start at an address that is not a
  // multiple of its size.
  for (ChannelStore c : s->channel_store) s->channel_offset.push_back(offset), offset += ChannelStoreBytes(c);
  s->pixel_bytes = offset;
  // Runs after the walk, when all channel offsets are known. Outputs that share a channel get the
  // same offset, which is how the later one overwrites the earlier.
  for (OutputPlan& p : s->plan)
    for (int i = 0; i < p.channels; ++i)
      p.offset[size_t(i)] = s->channel_offset[size_t(p.channel[size_t(i)])];
  const bool uniform = std::all_of(s->channel_store.begin(), s->channel_store.end(),
                                   [&](ChannelStore c) { return c == s->channel_store.front(); });
  spec->nchannels = s->channel_count;
  // The library names as many channels as nchannels says, so that must be set first. A single RGB
  // output "diffuse" then has R, G, B in place of diffuse.R, diffuse.G, diffuse.B. The plan refers
  // to channels by index and is not affected.
  if (layout.outputs_taken == 1 && !o.keep_layer_names) spec->default_channel_names();
  if (!uniform)
    for (ChannelStore c : s->channel_store) spec->channelformats.push_back(ChannelStoreType(c));
  // With no channels the layout counts as uniform, so the empty case needs its own branch before
  // front() is called.
  s->buffer_type = !uniform                   ? OIIO::TypeDesc(OIIO::TypeDesc::UNKNOWN)
                   : s->channel_store.empty() ? OIIO::TypeDesc(OIIO::TypeDesc::FLOAT)
                                              : ChannelStoreType(s->channel_store.front());
  return true;
}

void SetGeometry(ImageOutputState* s, const ImageOutputOptions& o, OIIO::ImageSpec* spec) {
  // Setting the format drops the per-channel formats, which the layout has chosen.
  const std::vector<OIIO::TypeDesc> channel_formats = spec->channelformats;
  spec->set_format(channel_formats.empty() ? FileTypeOf(o.format) : OIIO::TypeDesc(OIIO::TypeDesc::HALF));
  spec->channelformats = channel_formats;
  spec->width = s->width, spec->height = s->height, spec->depth = 1;
  spec->x = s->origin[0], spec->y = s->origin[1];
  spec->full_x = spec->full_y = 0;
  spec->full_width = o.display_max[0] - o.display_min[0] + 1;
  spec->full_height = o.display_max[1] - o.display_min[1] + 1;
  if (!o.keep_negative_origin) {
    for (int a = 0; a < 2; ++a) {
      if (s->origin[a] >= 0) continue;
      // An origin of -10 becomes 0 with a shift of 10, which is then added to bucket coordinates
      // to find their place in the file. The full size is widened below so that a shifted image
      // 660 wide still fits a display of 640.
      s->shift[a] = -s->origin[a];
      s->origin[a] = 0;
      (a ? spec->y : spec->x) = 0;
    }
    spec->full_width = std::max(spec->full_width, s->width);
    spec->full_height = std::max(spec->full_height, s->height);
  }
  // Tiles are exactly as large as buckets, so each bucket can be written as one tile and
  // ImageOutputNeedsBucket can divide by bucket_size to find it.
  spec->tile_width = spec->tile_height = o.tiled ? o.bucket_size : 0;
  spec->tile_depth = o.tiled ? 1 : 0;
}

void CheckDepthOptions(ImageOutputState* s, const KtNode* node, const ImageOutputOptions& o,
                       OIIO::ImageSpec* spec) {
  const std::string label = DriverLabel(node);
  if (s->gamma != 1.0f && o.format != kFormat8) {
    KiMsgWarning("%s: ignoring gamma on file \"%s\" (color-depth greater than 8-bit)", label.c_str(),
                 s->file_name.c_str());
    // The state's gamma is neutralised, not just reported, since the state is what the later steps
    // work from.
    s->gamma = 1.0f;
  }
  if (!o.unpremultiply) return;
  if (o.format == kFormat8) {
    // Tells the image library that the colours it receives are already divided by alpha, so that
    // it does not divide them again.
    spec->attribute("oiio:UnassociatedAlpha", 1);
  } else {
    KiMsgWarning("%s: ignoring unpremult_alpha on file \"%s\" (color-depth greater than 8-bit)",
                 label.c_str(), s->file_name.c_str());
    s->unpremultiply = 0;
  }
}

void AddCameraAttributes(OIIO::ImageSpec* spec) {
  KtMatrix world_to_camera, world_to_screen;
  KiDriverGetMatrices(world_to_camera, world_to_screen);
  spec->attribute("worldtocamera", OIIO::TypeMatrix, &world_to_camera[0][0]);
  spec->attribute("worldtoscreen", OIIO::TypeMatrix, &world_to_screen[0][0]);
  // Falls back to 1 when there are no options or the ratio is not positive, which also keeps the
  // division below from meeting a zero.
  const float aspect = g_options && g_options->aspect_ratio > 0 ? g_options->aspect_ratio : 1.0f;
  spec->attribute("pixelaspectratio", 1.0f / aspect);
  KtNode* camera = g_options ? g_options->camera : nullptr;
  const CameraRecord* record = CameraRecordOf(camera);
  // A perspective camera passes whatever its recorded fov; any other kind needs one above zero.
  // Without a camera record the lens attributes are left out.
  if (!record || (record->kind != CameraKind::kPerspective && !(record->fov > 0))) return;
  const bool has_fov = KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(camera), "fov") != nullptr;
  const float fov = has_fov ? KiNodeGetFlt(camera, "fov") : 0.0f;
  // The factor turns a full angle in degrees into half of it in radians. The focal length is
  // relative to a film width of 1: a fov of 90 gives tan(0.7854) = 1 and a length of 0.5.
  spec->attribute("CameraFocalLength", float(1.0 / (2.0 * std::tan(fov * 0.008726646f))));
  spec->attribute("CameraFilmApertureHorizontal", 1.0f);
  // The film height follows from the resolution: 1920 x 1080 with aspect 1 gives 0.5625.
  spec->attribute("CameraFilmApertureVertical", float(g_options->yres) * aspect / float(g_options->xres));
}

void AddAttributes(OIIO::ImageSpec* spec) {
  AddCameraAttributes(spec);
  spec->attribute("kivrel", std::string(KI_VERSION) + " " + KiGetCompileOptions());
}

}  // namespace

namespace {

// The image library's text, or what is known when it gave none.
std::string ReasonOr(std::string_view text, const char* fallback) {
  std::string line = OneLogLine(text);
  return line.empty() ? fallback : line;
}

// The largest side of the formats whose libraries do not simply fail the open of a larger
// image: the JPEG library ends the process, and the PNG library, which takes a million pixels a
// side, prints its complaint on the standard error stream before the open fails.
struct SideLimit {
  // Compared with the writer's own format name, while the next field is only wording for the
  // message.
  const char* format;
  const char* file;
  int largest;
};
constexpr SideLimit kSideLimits[] = {{"jpeg", "a JPEG file", 65500}, {"png", "a PNG file", 1000000}};

bool FitsFormat(const OIIO::ImageOutput& writer, const OIIO::ImageSpec& spec, std::string* reason) {
  for (const SideLimit& limit : kSideLimits) {
    // The limit itself is allowed: a JPEG side of 65500 passes, 65501 is refused. Formats not in
    // the table pass unchecked.
    if (std::strcmp(writer.format_name(), limit.format) != 0 ||
        std::max(spec.width, spec.height) <= limit.largest)
      continue;
    *reason = std::string(limit.file) + " holds at most " + std::to_string(limit.largest) +
              " pixels a side, the image is " + std::to_string(spec.width) + " x " +
              std::to_string(spec.height);
    return false;
  }
  return true;
}

// The writer of the driver's format over the state's file, opened with the image description; false,
// with the reason.
bool OpenWriter(ImageOutputState* s, const KtNode* node, OIIO::ImageSpec spec, std::string* reason) {
  s->writer = OIIO::ImageOutput::create(DriverFileExtension(node));
  if (!s->writer) {
    *reason = ReasonOr(OIIO::geterror(), "no image writer for this format");
    return false;
  }
  // Has to come before the open, since for JPEG there would be no failure to handle afterwards.
  if (!FitsFormat(*s->writer, spec, reason)) return false;
  if (s->tiled && !s->writer->supports("tiles")) s->tiled = 0;
  if (!s->tiled) spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  // The attribute is given the address of this pointer because the library copies the pointer
  // value from it. The writer then sends its bytes through the OutputFile, which must therefore
  // outlive it.
  void* proxy = s->file.get();
  spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  // The file is asked as well, because a write into it can have failed although the library
  // reported a successful open.
  if (s->writer->open(s->file_name, spec, OIIO::ImageOutput::Create) && !s->file->failed()) {
    // The saved description must not carry a pointer to this particular file object, which may be
    // gone when the description is used again.
    spec.erase_attribute("oiio:ioproxy");
    s->spec = spec;
    return true;
  }
  *reason = s->file->failed() ? s->file->reason()
                              : ReasonOr(s->writer->geterror(), "the image library gave no reason");
  return false;
}

}  // namespace

bool ImageOutputStartWriter(ImageOutputState* s, const KtNode* node, const OIIO::ImageSpec& spec,
                            std::string* reason) {
  // An earlier writer has to go before the next line replaces the file it writes into.
  s->writer.reset();
  s->file.reset(new (std::nothrow) OutputFile());
  bool ok = false, out_of_memory = !s->file;
  // Exceptions from the image library or from string handling end here as a reason text. Running
  // out of memory has its own handler, ahead of the general one that would also match it, because
  // it is noted separately below.
  try {
    if (!s->file)
      *reason = "out of memory";
    else if (!s->file->create(s->file_name, DriverLabel(node)))
      *reason = s->file->reason();
    else
      ok = OpenWriter(s, node, spec, reason);
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    out_of_memory = true;
  } catch (const std::exception& e) {
    *reason = ReasonOr(e.what(), "the image library gave no reason");
  }
  if (ok) return true;
  if (out_of_memory || (s->file && s->file->outOfMemory())) NoteDriverFailure(true);
  // The note is taken from the file object, so it must be read before the reset below; the writer
  // is again dropped before the file.
  if (s->file) *reason += s->file->keptNote();
  DropWriter(&s->writer);
  s->file.reset();
  return false;
}

bool ImageOutputCreateFile(ImageOutputState* s, const KtNode* node, const OIIO::ImageSpec& spec) {
  std::string reason;
  if (ImageOutputStartWriter(s, node, spec, &reason)) return true;
  KiMsgError("%s: can't create file \"%s\": %s", DriverLabel(node).c_str(), s->file_name.c_str(),
             reason.c_str());
  return false;
}

namespace {

bool MakeImageBuffer(ImageOutputState* s) {
  // Widened before multiplying: 32768 x 32768 pixels of 16 bytes are 17179869184 bytes, far beyond
  // 32 bits.
  const uint64_t bytes = uint64_t(s->width) * uint64_t(s->height) * s->pixel_bytes;
  if (!s->image.allocate(bytes)) {
    LogFailedAllocation(bytes);
    return false;
  }
  ThreadStats* stats = GetThreadStats();
  if (stats) StatAdd(stats, stats->output_buffer_memory, bytes);
  return true;
}

// A path that is not a regular file is refused before anything opens it: a FIFO would block
// the render, a device or a directory could not hold the image.
bool UsablePath(const ImageOutputState* s, const KtNode* node, const char* given) {
  const std::string label = DriverLabel(node);
  const std::string as_given = given ? given : "";
  // The names differ only when an extension was added, and then both are checked: for "out/pipe"
  // first the path as given, then "out/pipe.exr".
  if (s->file_name != as_given) {
    // An existing FIFO, device or folder is refused as it stands, not made a new file's name.
    const std::string problem = as_given.empty() ? std::string() : OutputPathProblem(as_given);
    if (!problem.empty()) {
      KiMsgError("%s: can't create file \"%s\": %s", label.c_str(), as_given.c_str(), problem.c_str());
      return false;
    }
    KiMsgInfo("%s: \"%s\" has no extension, writing \"%s\"", label.c_str(), as_given.c_str(),
              s->file_name.c_str());
  }
  const std::string problem = OutputPathProblem(s->file_name);
  if (problem.empty()) return true;
  KiMsgError("%s: can't create file \"%s\": %s", label.c_str(), s->file_name.c_str(), problem.c_str());
  return false;
}

bool CreateOutput(ImageOutputState* s, const KtNode* node, const ImageOutputOptions& o,
                  OIIO::ImageSpec* spec) {
  if (o.append && s->tiled) return ImageOutputAppend(s, node, *spec);
  // Kept for the deferred case, where the file is created at close from this description. When the
  // file is created now, OpenWriter replaces it with the description it really opened.
  s->spec = *spec;
  // Deferral applies to scanline files only, whose pixels are all held in memory until close;
  // tiles need an open file as they arrive.
  if (o.defer_creation && !s->tiled) return true;
  return ImageOutputCreateFile(s, node, *spec);
}

}  // namespace

ImageOutputState* ImageOutputOpen(const KtNode* node, const char* file_name, const ImageOutputOptions* o,
                                  OIIO::ImageSpec* spec, KtOutputIterator* outputs) {
  // The state is held here until the end, so each early exit frees it, along with any writer and
  // file it has opened.
  std::unique_ptr<ImageOutputState> s(new (std::nothrow) ImageOutputState());
  if (!s) {
    LogFailedAllocation(sizeof(ImageOutputState));
    KiMsgWarning("%s: could not prepare for output", DriverLabel(node).c_str());
    return nullptr;
  }
  s->node = node;
  s->tiled = o->tiled, s->padded = o->padded, s->gamma = o->gamma, s->dither = o->dither != 0.0f;
  s->bucket_size = o->bucket_size, s->unpremultiply = o->unpremultiply, s->skip_alpha = o->skip_alpha;
  // The state records how the buffers look, which is float for half files. The options keep
  // kFormatHalf, and from them SetGeometry takes the type of the file.
  s->format = o->format == kFormatHalf ? kFormatFloat : o->format;
  s->append = o->append && o->tiled;
  s->file_name = CompleteFileName(file_name, DriverFileExtension(node));
  bool ok = UsablePath(s.get(), node, file_name);
  ImageRectangle(s.get(), *o);
  // The order matters: the layout needs the file name for its messages and yields the pixel size
  // that MakeImageBuffer multiplies by, and SetGeometry needs the rectangle and the channel
  // formats. A path that was refused skips all of this.
  ok = ok && LayOutChannels(s.get(), node, *o, spec, outputs);
  if (ok) {
    SetGeometry(s.get(), *o, spec);
    CheckDepthOptions(s.get(), node, *o, spec);
    AddAttributes(spec);
    // The buffer first: a writer opened for an image that never comes would complain of it.
    ok = (s->tiled || MakeImageBuffer(s.get())) && CreateOutput(s.get(), node, *o, spec);
  }
  return ok ? s.release() : nullptr;
}

bool ImageOutputNeedsBucket(const ImageOutputState* s, int x, int y) {
  // Only an append fills the bitmap; in every other case there are no kept tiles and each bucket
  // is rendered.
  if (!s || !s->tiled || s->tile_bitmap.empty()) return true;
  // Undoes the origin to get a tile index. With buckets of 64, no shift, spec origin 0 and 10
  // tiles per row, the bucket at (128, 64) is column 2, row 1, index 12. The bucket size must not
  // be zero, and the sums are 64-bit so that they cannot overflow.
  const int64_t column = (int64_t(x) + s->shift[0] - s->spec.x) / s->bucket_size;
  const int64_t row = (int64_t(y) + s->shift[1] - s->spec.y) / s->bucket_size;
  const int64_t index = row * s->tiles_per_row + column;
  if (column < 0 || row < 0 || index >= int64_t(s->tile_bitmap.size())) return true;
  // A nonzero entry marks a tile kept from the old file, which is not to be rendered again.
  return !s->tile_bitmap[size_t(index)];
}

}  // namespace kivrel
