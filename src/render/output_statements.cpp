// The options' output statements: each routes one AOV through a pixel filter to a driver,
// or hands a raw driver its samples, optionally for a named camera. Parsing validates every
// name against the scene and the records of its node, builds the slot layout the samples
// will hold, and lists what the render will write; per camera pass the registry then keeps
// the drivers of that camera and the groups of outputs filtered in one walk.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <string_view>

#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "drivers/driver_record.h"
#include "filters/filter_record.h"
#include "ki/aov.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "render/render_run.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/param_types.h"
#include "scene/param_values.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// Messages that a process prints once; their errors still stop every render they concern.
std::atomic<bool> g_no_outputs_reported{false};
std::atomic<bool> g_mixed_cameras_reported{false};

// ErrorOncePerProcess passes a single string argument, so both formats must hold exactly one %s.
// The argument of this one may be empty.
constexpr const char* kNoOutputs = "[aov] no valid output statements found%s";
constexpr const char* kMixedCameras =
    "[aov] multiple cameras sent to the same driver are not supported yet (driver %s)";

// An error that is not printed again must still abort the render when the options ask for it.
void ErrorOncePerProcess(std::atomic<bool>& reported, RenderContext* context, const char* format,
                         const char* argument) {
  // exchange returns the old value, so of several renders arriving here together exactly one sees
  // false and prints. Later callers skip the message and go on to the stop request, which needs a
  // run with abort_on_error set.
  if (!reported.exchange(true, std::memory_order_acq_rel)) {
    KiMsgError(format, argument);
    return;
  }
  if (context->run && context->run->abort_on_error.load(std::memory_order_relaxed))
    RequestRenderStop(StopRequest::kAbort, StopCause::kError);
}

// Accepts the result of a failed lookup: a null node, like a node without an entry, gives 0, which
// callers then compare with the kind they need.
int NodeKind(const KtNode* node) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  return entry ? entry->type : 0;
}

// Reads the entry without a null check, so pass a node that readDriver or readFilter has accepted.
const char* TypeNameOf(const KtNode* node) { return KiNodeEntryGetName(node->getNodeEntry()); }

// A string_view need not end in a zero, so the name is interned before the lookup.
KtNode* FindNode(std::string_view name) { return KiNodeLookUpByNameKtString(InternString(name)); }

// The camera of a statement that names none: the options', else the scene's first.
KtNode* DefaultCamera(const RenderContext* context) {
  if (g_options->camera) return g_options->camera;
  for (KtNode* node : context->universe->nodes)
    if (node && NodeKind(node) == KI_NODE_CAMERA) return node;
  // A null camera is a valid result: accept leaves it out of the camera list and MixesCameras
  // skips it.
  return nullptr;
}

// Turns statements into OutputRecords. The layout grows while a statement is being checked, but
// its record reaches the registry through accept, after all checks have passed. A refused
// statement is dropped alone and the following ones are still parsed.
class StatementParser {
 public:
  // The pointers are borrowed, and aov_registry is read from the context here, so it has to be set
  // before the parser is made.
  StatementParser(RenderContext* context, OutputRegistry* registry)
      : context_(context), registry_(registry), aovs_(context->aov_registry) {}

  void parse(const char* text) {
    KiMsgDebug("[aov] parsing output statement: \"%s\"", text);
    const std::vector<std::string_view> tokens = TokenizeAOVString(text);
    OutputRecord r;
    // Set before the tokens are read, so that readCamera can replace it when the statement names a
    // camera.
    r.camera = DefaultCamera(context_);
    bool valid = false;
    // The number of tokens selects the form: one is a driver, four are AOV, type, filter and
    // driver, and two or five are the same with a camera in front. Three tokens fit neither form
    // and are refused, while a blank statement is skipped without a message.
    switch (tokens.size()) {
      case 0:
        return;
      case 1:
      case 2:
        valid = parseRaw(tokens, &r);
        break;
      case 4:
      case 5:
        valid = parseFiltered(tokens, &r);
        break;
      default:
        KiMsgWarning("[aov] unable to parse output line, found wrong number of tokens");
        return;
    }
    if (valid) accept(r);
  }

 private:
  // A statement of five or two tokens names its camera first.
  static bool readCamera(std::string_view token, OutputRecord* r) {
    KtNode* camera = FindNode(token);
    // A wrong camera name rejects the whole statement instead of falling back to the default
    // camera, which would write the wrong view. A failed lookup ends here too, since NodeKind
    // accepts null.
    if (NodeKind(camera) != KI_NODE_CAMERA) {
      KiMsgError("[aov] output references a non-camera node: %.*s", int(token.size()), token.data());
      return false;
    }
    r->camera = camera;
    return true;
  }

  // A node without its driver record cannot be driven, whatever its type says.
  static KtNode* readDriver(std::string_view token) {
    KtNode* driver = FindNode(token);
    if (NodeKind(driver) == KI_NODE_DRIVER && DriverRecordOf(driver) && DriverMethodsOf(driver))
      return driver;
    KiMsgError("[aov] output references a non-driver node: %.*s", int(token.size()), token.data());
    return nullptr;
  }

  // Record and methods are both required because parseFiltered and bindFilteredDriver later use
  // them without a null check.
  static KtNode* readFilter(std::string_view token) {
    KtNode* filter = FindNode(token);
    if (NodeKind(filter) == KI_NODE_FILTER && FilterRecordOf(filter) && FilterMethodsOf(filter))
      return filter;
    KiMsgWarning("[aov] output references a non-filter node: %.*s", int(token.size()), token.data());
    return nullptr;
  }

  bool parseRaw(const std::vector<std::string_view>& tokens, OutputRecord* r) {
    if (tokens.size() == 2 && !readCamera(tokens[0], r)) return false;
    // The slot stays -1 until ParseRequiredAOVs reports one, and there is no pixel type because no
    // filter produces pixels. AOVNameOf and SlotTypeName test for the negative slot.
    r->raw = 1, r->slot = -1, r->pixel_type = KI_TYPE_NONE;
    r->driver = readDriver(tokens.back());
    if (!r->driver) return false;
    const DriverRecord* d = DriverRecordOf(r->driver);
    // A raw statement has nothing to send but the driver's own AOVs: an empty list is as
    // good as none.
    if (!d->required_aovs || !d->required_aovs[0]) {
      KiMsgWarning("[aov] output references a non-raw driver without filtered input: %s",
                   NodeLabel(r->driver).c_str());
      return false;
    }
    if (!ParseRequiredAOVs(&registry_->layout, aovs_, d->required_aovs, d->deep != 0, &r->slot)) return false;
    r->raw_slot = r->slot;
    return true;
  }

  bool parseFiltered(const std::vector<std::string_view>& tokens, OutputRecord* r) {
    // The offset of the AOV token: 4 tokens give 0, so the driver is tokens[3]; 5 tokens give 1,
    // so the camera is tokens[0] and the driver tokens[4]. parse guarantees one of these two
    // counts, without which the subtraction could wrap.
    const size_t first = tokens.size() - 4;
    if (first == 1 && !readCamera(tokens[0], r)) return false;
    const std::string type_token(tokens[first + 1]);
    std::string_view aov_name = tokens[first];
    int type = ParamTypeFromName(type_token.c_str());
    // The check must come before the cast to uint8_t below, which would cut an out-of-range value
    // down to some other type.
    if (!IsAOVType(type)) {
      KiMsgWarning("[aov] output requires illegal type \"%s\" for AOV \"%.*s\"", type_token.c_str(),
                   int(aov_name.size()), aov_name.data());
      return false;
    }
    // Both the name and the type must match; an AOV called RGB with another type keeps its name.
    // type_token is left alone, so a later warning about the filter's input quotes the type as the
    // statement spelled it.
    if (type == KI_TYPE_RGB && aov_name == "RGB") {
      KiMsgWarning("[aov] \"RGB\" is no longer a built-in AOV, redirecting to \"RGBA\" instead");
      type = KI_TYPE_RGBA, aov_name = "RGBA";
    }
    AOVSlot slot = slotFor(aov_name, uint8_t(type));
    // The driver is resolved before the filter, so a statement with both names wrong reports just
    // the driver.
    r->driver = readDriver(tokens[first + 3]);
    if (!r->driver) return false;
    r->filter = readFilter(tokens[first + 2]);
    if (!r->filter) return false;
    // Has to be set before either bind method, since they add the slot to the layout as it stands.
    if (FilterRecordOf(r->filter)->requires_depth) slot.per_depth = 1;
    // Any list, even an empty one, makes the driver raw here, whereas parseRaw refuses an empty
    // list. The difference is that this statement brings an AOV of its own to send.
    if (DriverRecordOf(r->driver)->required_aovs) return bindRawDriver(&slot, r);
    return bindFilteredDriver(&slot, type_token, r);
  }

  // An AOV that is not in the registry is accepted and keeps the defaults of AOVSlot for blend and
  // always_store.
  AOVSlot slotFor(std::string_view name, uint8_t type) const {
    AOVSlot slot;
    slot.name = InternString(name);
    slot.type = type;
    if (const AOVEntry* entry = FindAOVEntry(aovs_, slot.name)) {
      slot.blend = entry->blend == KI_AOV_BLEND_OPACITY ? 1 : 0;
      slot.always_store = entry->always_store;
    }
    return slot;
  }

  // A raw driver named with a filter gets every depth of the AOV besides its own AOVs.
  bool bindRawDriver(AOVSlot* slot, OutputRecord* r) {
    const DriverRecord* d = DriverRecordOf(r->driver);
    slot->per_depth = 1;
    int32_t first = -1;
    if (!ParseRequiredAOVs(&registry_->layout, aovs_, d->required_aovs, d->deep != 0, &first)) return false;
    r->raw = 1;
    // The filter's output_type is not consulted on this path: the driver gets samples, so the
    // pixel type is that of the AOV itself.
    r->pixel_type = slot->type;
    r->slot = int32_t(AddAOVSlot(&registry_->layout, *slot));
    // When the driver's own list reports no first slot, first is still -1 and the statement's AOV
    // serves as the raw slot.
    r->raw_slot = first >= 0 ? first : r->slot;
    return true;
  }

  bool bindFilteredDriver(AOVSlot* slot, const std::string& type_token, OutputRecord* r) {
    const FilterRecord* f = FilterRecordOf(r->filter);
    if (!ParseRequiredAOVs(&registry_->layout, aovs_, f->required_aovs, f->requires_depth != 0, nullptr))
      return false;
    const KtFilterMethods* fm = FilterMethodsOf(r->filter);
    // Two types are in play: the slot keeps the type of the samples, while t is what the filter
    // makes of them and what the driver must accept. A filter without output_type passes
    // KI_TYPE_NONE to the check.
    const uint8_t t =
        fm->output_type ? fm->output_type(r->filter, r->filter->values, slot->type) : KI_TYPE_NONE;
    if (!IsAOVType(t)) {
      KiMsgWarning("[aov] filter \"%s\" does not support %s inputs", NodeLabel(r->filter).c_str(),
                   type_token.c_str());
      return false;
    }
    const KtDriverMethods* dm = DriverMethodsOf(r->driver);
    // A driver without this callback counts as supporting no pixel type.
    if (!dm->supports_pixel_type || !dm->supports_pixel_type(r->driver, t)) {
      KiMsgWarning("[aov] driver \"%s\" does not support %s pixels", NodeLabel(r->driver).c_str(),
                   KiParamGetTypeName(t));
      return false;
    }
    // Added after the type checks, so a pairing of filter and driver that was refused does not add
    // the statement's AOV to the layout.
    r->slot = int32_t(AddAOVSlot(&registry_->layout, *slot));
    r->pixel_type = t;
    return true;
  }

  // The position in outputs is the identity of an output: the driver lists and filter groups store
  // it as an index, so records must not be reordered or removed afterwards. Cameras are listed
  // once, in order of first use.
  void accept(const OutputRecord& r) {
    registry_->outputs.push_back(r);
    std::vector<KtNode*>& cameras = registry_->cameras;
    if (r.camera && std::find(cameras.begin(), cameras.end(), r.camera) == cameras.end())
      cameras.push_back(r.camera);
  }

  RenderContext* context_;
  OutputRegistry* registry_;
  const AOVRegistry* aovs_;
};

void ParseAll(RenderContext* context, OutputRegistry* registry, const KtArray* outputs) {
  // An array of another type is ignored, which leaves the registry empty and ends in the error
  // about missing outputs.
  if (outputs->type != KI_TYPE_STRING) return;
  StatementParser parser(context, registry);
  for (uint32_t i = 0; i < outputs->nelements; ++i)
    if (const char* text = KiArrayGetStr(outputs, i)) parser.parse(text);
}

// False after the error of a second output to a driver that takes one.
bool MapDrivers(OutputRegistry* registry) {
  for (uint32_t i = 0; i < registry->outputs.size(); ++i) {
    KtNode* driver = registry->outputs[i].driver;
    std::vector<uint32_t>& list = registry->drivers[driver];
    list.push_back(i);
    // Testing for exactly 2 is enough, because the function returns at the second output of a
    // single layer driver. The count disregards cameras, so two statements for different cameras
    // also fail.
    if (list.size() == 2 && !DriverRecordOf(driver)->multiple_outputs) {
      KiMsgError("[aov] more than one output statement was associated with single layer driver: %s",
                 NodeLabel(driver).c_str());
      return false;
    }
  }
  return true;
}

// The reach of a footprint that spans the image from any of its pixels. A wider filter would
// pad every bucket with samples from beyond the image's own size, at a cost that grows with
// the square of its width; the cap keeps the reach and twice it plain integers.
constexpr int32_t kMaxFilterReach = 1 << 20;
int32_t ImageReach(const RenderContext& c) {
  // A 1920 by 1080 region gives 1920. The 1 keeps the limit positive for an empty region.
  return std::min(std::max({c.region_width, c.region_height, 1}), kMaxFilterReach);
}

// Once per filter node and render: a filter whose reach the image bounds.
void WarnFootprintCut(const OutputRegistry& registry, size_t upto, const KtNode* filter, int32_t limit) {
  // Only outputs before the current one are searched, so the warning comes with the first output
  // that uses the filter.
  for (size_t i = 0; i < upto; ++i)
    if (registry.outputs[i].filter == filter) return;
  KiMsgWarning(
      "[aov] filter \"%s\": width %g reaches beyond the image, its footprint is cut to that of width %d",
      NodeLabel(filter).c_str(), double(FilterRecordOf(filter)->width), 2 * limit + 1);
}

// Finds how far, in pixels, the widest filter reaches past a pixel, and keeps the extents of
// square and circular footprints apart. A progressive pass leaves all three at zero.
void ComputeFilterReach(OutputRegistry* registry, int32_t aa_samples, int32_t limit) {
  registry->filter_reach = 0, registry->circular_reach_sq = 0, registry->square_reach = 0;
  if (aa_samples < 0) return;
  // At the largest limit this is 2097153, which a float still holds exactly.
  const float widest_used = float(2 * limit + 1);
  float widest = 1, square = 0, circular = 0;
  for (size_t i = 0; i < registry->outputs.size(); ++i) {
    const KtNode* node = registry->outputs[i].filter;
    const FilterRecord* f = node ? FilterRecordOf(node) : nullptr;
    if (!f) continue;
    if (f->radius > limit) WarnFootprintCut(*registry, i, node, limit);
    const float width = std::min(f->width, widest_used);
    widest = std::max(widest, width);
    float& reach = f->circular ? circular : square;
    reach = std::max(reach, width / 2);
  }
  // The pixel itself covers half a unit on either side, hence the 0.5: width 1 gives 0, width 3
  // gives 1, and width 3.5 gives ceil(1.25) = 2. Without filters widest stays 1 and the reach is
  // 0.
  registry->filter_reach = std::min(int32_t(std::ceil(widest / 2 - 0.5f)), limit);
  registry->square_reach = square;
  // Stored squared, unlike square_reach: a circular filter of width 4 gives 4, a square one gives
  // 2.
  registry->circular_reach_sq = circular * circular;
}

const char* AOVNameOf(const OutputRegistry& registry, const OutputRecord& r) {
  return r.slot >= 0 ? registry.layout.slots[size_t(r.slot)].name.c_str() : "";
}
const char* SlotTypeName(const OutputRegistry& registry, const OutputRecord& r) {
  return r.slot >= 0 ? KiParamGetTypeName(registry.layout.slots[size_t(r.slot)].type) : "";
}

void ListOutput(const OutputRegistry& registry, const OutputRecord& r, size_t outputs_of_driver) {
  const bool cameras = registry.cameras.size() > 1;
  // The labels are kept in local strings because the char pointers taken from them must stay valid
  // until the message is printed.
  const std::string camera_label = r.camera ? NodeLabel(r.camera) : std::string();
  const char* camera = camera_label.c_str();
  // No filter means the statement came through parseRaw. Its line is printed when it is the
  // driver's sole output.
  if (!r.filter) {
    if (outputs_of_driver == 1) KiMsgInfo("[aov]  * raw samples");
    return;
  }
  const char* aov = AOVNameOf(registry, r);
  const char* type = SlotTypeName(registry, r);
  const std::string filter_label = NodeLabel(r.filter);
  const char* filter = filter_label.c_str();
  const char* filter_type = TypeNameOf(r.filter);
  // Raw with a filter is the result of bindRawDriver.
  if (r.raw) {
    if (cameras)
      KiMsgInfo("[aov]  * deep samples for camera \"%s\", \"%s\" of type %s filtered by \"%s\" (%s)", camera,
                aov, type, filter, filter_type);
    else
      KiMsgInfo("[aov]  * deep samples for \"%s\" of type %s filtered by \"%s\" (%s)", aov, type, filter,
                filter_type);
  } else if (cameras) {
    KiMsgInfo("[aov]  * camera \"%s\", \"%s\" of type %s filtered by \"%s\" (%s)", camera, aov, type, filter,
              filter_type);
  } else {
    KiMsgInfo("[aov]  * \"%s\" of type %s filtered by \"%s\" (%s)", aov, type, filter, filter_type);
  }
}

bool MixesCameras(const OutputRegistry& registry, const std::vector<uint32_t>& list) {
  const KtNode* seen = nullptr;
  for (uint32_t i : list) {
    const KtNode* camera = registry.outputs[i].camera;
    if (!camera) continue;
    if (seen && camera != seen) return true;
    // The function returns at the first difference, so seen stands for the one camera met so far.
    seen = camera;
  }
  return false;
}

void ListDrivers(RenderContext* context, const OutputRegistry& registry) {
  for (const auto& [driver, list] : registry.drivers) {
    KiMsgInfo("[aov] registered driver: \"%s\" (%s)", NodeLabel(driver).c_str(), TypeNameOf(driver));
    if (MixesCameras(registry, list))
      ErrorOncePerProcess(g_mixed_cameras_reported, context, kMixedCameras, NodeLabel(driver).c_str());
    for (uint32_t i : list) ListOutput(registry, registry.outputs[i], list.size());
  }
}

// Every layout carries the in-pixel position of its samples, which every filter reads.
void FinishLayout(RenderContext* context, OutputRegistry* registry) {
  static const char* const kFixed[] = {"POINT2  AA_offset", nullptr};
  // The order matters: the last slot is added, then the layout is finalized, and the built-in
  // slots are looked up in the finished result.
  ParseRequiredAOVs(&registry->layout, context->aov_registry, kFixed, false, nullptr);
  FinalizeAOVLayout(&registry->layout);
  LookUpBuiltinAOVSlots(&registry->layout, &registry->builtin);
}

const char* Plural(int64_t n) { return n > 1 ? "s" : ""; }

void PrintSummary(const OutputRegistry& registry) {
  // Leaves out the AA_offset slot that FinishLayout adds, so this has to run after it. The cast
  // comes first to keep the subtraction signed.
  const auto slots = int64_t(registry.layout.slots.size()) - 1;
  const auto outputs = int64_t(registry.outputs.size());
  const auto drivers = int64_t(registry.drivers.size());
  const auto deep = std::count_if(registry.layout.slots.begin(), registry.layout.slots.end(),
                                  [](const AOVSlot& s) { return s.per_depth != 0; });
  KiMsgInfo("[aov] done preparing %d AOV%s for %d output%s to %d driver%s (%d deep AOV%s)", int(slots),
            Plural(slots), int(outputs), Plural(outputs), int(drivers), Plural(drivers), int(deep),
            deep == 1 ? "" : "s");
}

}  // namespace

int32_t ParseOutputStatements(RenderContext* context) {
  DestroyOutputRegistry(context);
  auto* registry = new OutputRegistry;
  registry->context = context;
  // Stored at once, so that the early returns below can free the registry through
  // DestroyOutputRegistry.
  context->output_registry = registry;
  const KtArray* outputs = g_options->outputs;
  if (!outputs) {
    DestroyOutputRegistry(context);
    return KI_RENDER_NO_OUTPUTS;
  }
  ParseAll(context, registry, outputs);
  if (!MapDrivers(registry)) {
    DestroyOutputRegistry(context);
    return KI_RENDER_NO_OUTPUTS;
  }
  ComputeFilterReach(registry, context->aa_samples, ImageReach(*context));
  ListDrivers(context, *registry);
  FinishLayout(context, registry);
  PrintSummary(*registry);
  // Having no drivers is reported but still returns 0 with the registry in place;
  // KI_RENDER_NO_OUTPUTS is kept for a missing array or a failed MapDrivers.
  if (registry->drivers.empty())
    ErrorOncePerProcess(
        g_no_outputs_reported, context, kNoOutputs,
        context->aa_samples < 0 ? ": could be a progressive render without a display window" : "");
  return 0;
}

void DestroyOutputRegistry(RenderContext* context) {
  delete context->output_registry;
  // Clearing the pointer makes a repeated call harmless, which ParseOutputStatements relies on
  // when it starts by destroying the previous registry.
  context->output_registry = nullptr;
}

namespace {

// Outputs share a walk over the samples only when every sample gets the same weight for them.
bool SharesWalk(const FilterGroup& group, const OutputRecord& r) {
  // The filter nodes may differ: two nodes with the same weight function, width and depth setting
  // can share. An unweighted filter does not even match itself, so each of its outputs gets a
  // separate group.
  const FilterRecord* a = FilterRecordOf(group.filter);
  const FilterRecord* b = FilterRecordOf(r.filter);
  if (!a || !b || !a->weighted || !b->weighted) return false;
  const DriverRecord* da = DriverRecordOf(group.driver);
  const DriverRecord* db = DriverRecordOf(r.driver);
  return a->weight == b->weight && a->width == b->width && a->requires_depth == b->requires_depth && da &&
         db && da->deep == db->deep;
}

void JoinGroup(FilterGroup* group, uint32_t index, const OutputRecord& r) {
  // The three lists run in parallel, one entry per output at the same position, and must grow
  // together.
  group->outputs.push_back(int32_t(index));
  group->slots.push_back(r.slot);
  group->pixel_types.push_back(r.pixel_type);
}

void BuildFilterGroups(OutputRegistry* registry, const KtNode* camera) {
  registry->filter_groups.clear();
  for (uint32_t i = 0; i < registry->outputs.size(); ++i) {
    const OutputRecord& r = registry->outputs[i];
    if (r.raw || r.camera != camera) continue;
    // Comparing with the group's first output is enough, since the conditions are equalities that
    // hold for all its members. With widths 2, 3 and 2 and all else equal, outputs 0 and 2 form
    // one group and output 1 another.
    auto it = std::find_if(registry->filter_groups.begin(), registry->filter_groups.end(),
                           [&](const FilterGroup& g) { return SharesWalk(g, r); });
    if (it == registry->filter_groups.end()) {
      FilterGroup group;
      group.filter = r.filter, group.driver = r.driver;
      // Inserting may move the groups in memory, so the iterator is taken from the insertion.
      it = registry->filter_groups.insert(registry->filter_groups.end(), std::move(group));
    }
    JoinGroup(&*it, i, r);
  }
}

}  // namespace

void PrepareCameraPass(OutputRegistry* registry, const void* camera) {
  // Replaces the map over all cameras that MapDrivers built, so checks and messages covering the
  // whole render must come before the first pass. The outputs themselves stay untouched and their
  // indices remain valid from pass to pass.
  registry->drivers.clear();
  for (uint32_t i = 0; i < registry->outputs.size(); ++i) {
    const OutputRecord& r = registry->outputs[i];
    if (r.camera == camera) registry->drivers[r.driver].push_back(i);
  }
  BuildFilterGroups(registry, static_cast<const KtNode*>(camera));
}

}  // namespace kivrel
