// The common parameters of cameras, lights and shapes, with their defaults and their fields
// in the value heads of the public interface.
#include "scene/common_params.h"

#include <cstddef>
#include <iterator>

#include "core/strings.h"
#include "ki/array.h"
#include "scene/metadata_store.h"
#include "scene/node_entry.h"
#include "scene/param_decl.h"

namespace kivrel {
namespace {

// Position in this table is the parameter's common index, so the three name tables must list names
// in the order in which DeclareCamera, DeclareLight and DeclareShape declare them. Nothing
// compares the two: a parameter added to one side alone, or at another place, shifts the index of
// those after it.
const char* const kCameraNames[] = {"position",
                                    "look_at",
                                    "up",
                                    "matrix",
                                    "near_clip",
                                    "far_clip",
                                    "shutter_start",
                                    "shutter_end",
                                    "shutter_type",
                                    "shutter_curve",
                                    "rolling_shutter",
                                    "rolling_shutter_duration",
                                    "filtermap",
                                    "handedness",
                                    "time_samples",
                                    "screen_window_min",
                                    "screen_window_max",
                                    "exposure"};

// Same order as DeclareLight. At 22 names this is the longest of the three tables, which is why
// the assertion at the end of the file measures this one.
const char* const kLightNames[] = {"matrix",
                                   "color",
                                   "intensity",
                                   "exposure",
                                   "cast_shadows",
                                   "cast_volumetric_shadows",
                                   "shadow_density",
                                   "shadow_color",
                                   "samples",
                                   "normalize",
                                   "affect_diffuse",
                                   "affect_specular",
                                   "affect_volumetrics",
                                   "diffuse",
                                   "specular",
                                   "sss",
                                   "indirect",
                                   "max_bounces",
                                   "filters",
                                   "time_samples",
                                   "volume_samples",
                                   "volume"};

// Same order as DeclareShape. The header's kShapeCommonVisibility (0) and kShapeCommonShader (7)
// are positions in this table, so a name inserted before "shader" must move that constant too.
const char* const kShapeNames[] = {"visibility",
                                   "sidedness",
                                   "receive_shadows",
                                   "self_shadows",
                                   "invert_normals",
                                   "ray_bias",
                                   "matrix",
                                   "shader",
                                   "opaque",
                                   "matte",
                                   "use_light_group",
                                   "light_group",
                                   "use_shadow_group",
                                   "shadow_group",
                                   "trace_sets",
                                   "transform_time_samples",
                                   "deform_time_samples",
                                   "id"};

// The enumeration lists end in a null pointer, unlike the name tables above, whose length is taken
// with std::size. A value is an index into its list, so reordering entries changes what a default
// means: 0 is "box", "off" and "right" here.
const char* kShutterTypes[] = {"box", "triangle", "curve", nullptr};
const char* kRollingShutter[] = {"off", "top", "bottom", "left", "right", nullptr};
const char* kHandedness[] = {"right", "left", nullptr};

// Declares into one list, placing values at their head fields when the kind has structure
// layout.
class Declarer {
 public:
  Declarer(KtList* params, bool structure) : params_(params), structure_(structure) {}

  // The type and the member set in v must agree, as in KI_TYPE_INT with Int(1); nothing here
  // checks it. mask and bit stay 0 unless the value is a single bit of a shared flags field, and
  // they are passed on even when there is no structure layout.
  void scalar(const char* name, uint16_t type, KtParamValue v, size_t field, uint32_t mask = 0,
              uint32_t bit = 0) {
    DeclareParam(params_, name, type, v, at(field), 0, nullptr, mask, bit);
  }
  // d is an index into the null-terminated list. The offset is fixed at -1, so an enumeration gets
  // no head field even under structure layout; among the common parameters just cameras have
  // enumerations.
  void enumeration(const char* name, int d, const char** list) {
    KtParamValue v;
    v.INT = d;
    DeclareParam(params_, name, KI_TYPE_ENUM, v, -1, 0, list);
  }
  // An array default of n elements of one key (0 elements: an empty array).
  void array(const char* name, uint8_t type, uint32_t n, const void* data, size_t field) {
    // An empty array still needs an array object that carries its element type, so n of 0
    // allocates one and data, null in those calls, is not used.
    KtArray* a = n ? KiArrayConvert(n, 1, type, data) : KiArrayAllocate(0, 0, type);
    KtParamValue v;
    v.ARRAY = a;
    // Without an array the parameter is left undeclared instead of getting a null default. The
    // parameter's own type is KI_TYPE_ARRAY; the element type goes in the last argument.
    if (a) DeclareParam(params_, name, KI_TYPE_ARRAY, v, at(field), type);
  }

  // The largest size_t serves as the mark because 0 is a valid offset, that of the first field in
  // a head.
  static constexpr size_t kNoField = ~size_t(0);

 private:
  // Both conditions must hold for a real offset: a light field at offset 16 gives 16 with
  // structure layout and -1 without, while kNoField gives -1 either way.
  int at(size_t field) const { return structure_ && field != kNoField ? int(field) : -1; }
  KtList* params_;
  bool structure_;
};

// These helpers each set one member of the value, so the one chosen must match the type given to
// scalar: a whole number for a float parameter has to go through Flt, not Int.
KtParamValue Flt(float f) {
  KtParamValue v;
  v.FLT = f;
  return v;
}
KtParamValue Int(int i) {
  KtParamValue v;
  v.INT = i;
  return v;
}
KtParamValue Bool(bool b) {
  KtParamValue v;
  v.BOOL = b;
  return v;
}
KtParamValue Byte(uint8_t b) {
  KtParamValue v;
  v.BYTE = b;
  return v;
}
KtParamValue Rgb(float r, float g, float b) {
  KtParamValue v;
  v.RGB = {r, g, b};
  return v;
}
KtParamValue Pnt2(float x, float y) {
  KtParamValue v;
  v.PNT2 = {x, y};
  return v;
}
KtParamValue Node() { return KtParamValue(); }

// One matrix element, the default transform of cameras and lights. Shapes start with an empty
// matrix array instead.
const KtMatrix kIdentity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
// Passed with a count of 2 wherever it is used, so a change of length here must be carried to each
// of those calls.
const float kTimeSamples[2] = {0, 1};
constexpr size_t kNo = Declarer::kNoField;

// Each field is kNo, so camera parameters have offset -1 whatever layout was asked for. The
// defaults put the camera at the origin, looking down -z with +y up.
void DeclareCamera(Declarer& d) {
  const KtPoint origin = {0, 0, 0}, ahead = {0, 0, -1};
  const KtVector up = {0, 1, 0};
  d.array("position", KI_TYPE_POINT, 1, &origin, kNo);
  d.array("look_at", KI_TYPE_POINT, 1, &ahead, kNo);
  d.array("up", KI_TYPE_VECTOR, 1, &up, kNo);
  d.array("matrix", KI_TYPE_MATRIX, 1, &kIdentity, kNo);
  d.scalar("near_clip", KI_TYPE_FLOAT, Flt(0.0001f), kNo);
  d.scalar("far_clip", KI_TYPE_FLOAT, Flt(1e30f), kNo);
  // Start and end are equal by default, which makes the shutter interval zero long.
  d.scalar("shutter_start", KI_TYPE_FLOAT, Flt(0), kNo);
  d.scalar("shutter_end", KI_TYPE_FLOAT, Flt(0), kNo);
  d.enumeration("shutter_type", 0, kShutterTypes);
  d.array("shutter_curve", KI_TYPE_POINT2, 0, nullptr, kNo);
  d.enumeration("rolling_shutter", 0, kRollingShutter);
  d.scalar("rolling_shutter_duration", KI_TYPE_FLOAT, Flt(0), kNo);
  d.scalar("filtermap", KI_TYPE_NODE, Node(), kNo);
  d.enumeration("handedness", 0, kHandedness);
  d.array("time_samples", KI_TYPE_FLOAT, 2, kTimeSamples, kNo);
  d.scalar("screen_window_min", KI_TYPE_POINT2, Pnt2(-1, -1), kNo);
  d.scalar("screen_window_max", KI_TYPE_POINT2, Pnt2(1, 1), kNo);
  d.scalar("exposure", KI_TYPE_FLOAT, Flt(0), kNo);
}

// offsetof makes a misspelt or removed field a compile error, but it does not compare types: the
// parameter type beside it must be kept in step with the field's type by hand.
#define KI_LIGHT(field) offsetof(KtLightValueHead, field)
// The offsets are always computed, but Declarer turns them into -1 when the type has no structure
// layout. The order is that of kLightNames.
void DeclareLight(Declarer& d) {
  d.array("matrix", KI_TYPE_MATRIX, 1, &kIdentity, KI_LIGHT(matrix));
  d.scalar("color", KI_TYPE_RGB, Rgb(1, 1, 1), KI_LIGHT(color));
  d.scalar("intensity", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(intensity));
  d.scalar("exposure", KI_TYPE_FLOAT, Flt(0), KI_LIGHT(exposure));
  d.scalar("cast_shadows", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(cast_shadows));
  d.scalar("cast_volumetric_shadows", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(cast_volumetric_shadows));
  d.scalar("shadow_density", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(shadow_density));
  d.scalar("shadow_color", KI_TYPE_RGB, Rgb(0, 0, 0), KI_LIGHT(shadow_color));
  d.scalar("samples", KI_TYPE_INT, Int(1), KI_LIGHT(samples));
  d.scalar("normalize", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(normalize));
  d.scalar("affect_diffuse", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(affect_diffuse));
  d.scalar("affect_specular", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(affect_specular));
  d.scalar("affect_volumetrics", KI_TYPE_BOOLEAN, Bool(true), KI_LIGHT(affect_volumetrics));
  d.scalar("diffuse", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(diffuse));
  d.scalar("specular", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(specular));
  d.scalar("sss", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(sss));
  d.scalar("indirect", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(indirect));
  d.scalar("max_bounces", KI_TYPE_INT, Int(999), KI_LIGHT(max_bounces));
  // Empty node array: a light starts without filters, yet the parameter has an array rather than
  // null.
  d.array("filters", KI_TYPE_NODE, 0, nullptr, KI_LIGHT(filters));
  d.array("time_samples", KI_TYPE_FLOAT, 2, kTimeSamples, KI_LIGHT(time_samples));
  d.scalar("volume_samples", KI_TYPE_INT, Int(2), KI_LIGHT(volume_samples));
  d.scalar("volume", KI_TYPE_FLOAT, Flt(1), KI_LIGHT(volume));
}
#undef KI_LIGHT

#define KI_SHAPE(field) offsetof(KtShapeValueHead, field)
void DeclareShape(Declarer& d) {
  const size_t flags = KI_SHAPE(flags);
  // All flags share the offset of the one flags field and are told apart by mask and bit. The bit
  // number is the count of zeros below the mask's lowest set bit, so a mask of 8 gives bit 3. Each
  // mask must have exactly one bit set: for 0 the builtin's result is undefined, and with several
  // bits just the lowest is numbered.
  auto flag = [&](const char* name, bool on, uint32_t mask) {
    d.scalar(name, KI_TYPE_BOOLEAN, Bool(on), flags, mask, uint32_t(__builtin_ctz(mask)));
  };
  // 255 sets all eight bits of the byte, here and in sidedness.
  d.scalar("visibility", KI_TYPE_BYTE, Byte(255), KI_SHAPE(visibility));
  d.scalar("sidedness", KI_TYPE_BYTE, Byte(255), KI_SHAPE(sidedness));
  flag("receive_shadows", true, KI_SHAPE_FLAG_RECEIVE_SHADOWS);
  flag("self_shadows", true, KI_SHAPE_FLAG_SELF_SHADOWS);
  flag("invert_normals", false, KI_SHAPE_FLAG_INVERT_NORMALS);
  d.scalar("ray_bias", KI_TYPE_FLOAT, Flt(1e-6f), KI_SHAPE(ray_bias));
  // Empty, not the identity as for cameras and lights, so code that reads a shape's matrix must
  // allow for an array without elements.
  d.array("matrix", KI_TYPE_MATRIX, 0, nullptr, KI_SHAPE(matrix));
  d.array("shader", KI_TYPE_NODE, 0, nullptr, KI_SHAPE(shader));
  flag("opaque", true, KI_SHAPE_FLAG_OPAQUE);
  flag("matte", false, KI_SHAPE_FLAG_MATTE);
  flag("use_light_group", false, KI_SHAPE_FLAG_USE_LIGHT_GROUP);
  d.array("light_group", KI_TYPE_NODE, 0, nullptr, KI_SHAPE(light_group));
  flag("use_shadow_group", false, KI_SHAPE_FLAG_USE_SHADOW_GROUP);
  d.array("shadow_group", KI_TYPE_NODE, 0, nullptr, KI_SHAPE(shadow_group));
  d.array("trace_sets", KI_TYPE_STRING, 0, nullptr, KI_SHAPE(trace_sets));
  d.array("transform_time_samples", KI_TYPE_FLOAT, 2, kTimeSamples, KI_SHAPE(transform_time_samples));
  d.array("deform_time_samples", KI_TYPE_FLOAT, 2, kTimeSamples, KI_SHAPE(deform_time_samples));
  d.scalar("id", KI_TYPE_INT, Int(0), KI_SHAPE(id));
}
#undef KI_SHAPE

// The entry is filed under the parameter's real name with the synonym as its value: for "indirect"
// the stored string is "bounce_factor". A lookup by synonym therefore has to search values, not
// keys.
void SetSynonym(KtMetaDataStore* mds, const char* param, const char* synonym) {
  KtParamValue v;
  v.STR = KtString(synonym);
  MetaDataStoreSet(mds, KtString(param), ks::_synonym, KI_TYPE_STRING, &v);
}

}  // namespace

// Cameras leave the metadata store untouched; kinds other than the three change neither the list
// nor the store.
void DeclareCommonParams(int type, KtList* params, KtMetaDataStore* mds, bool structure) {
  Declarer d(params, structure);
  switch (type) {
    case KI_NODE_CAMERA:
      DeclareCamera(d);
      break;
    case KI_NODE_LIGHT:
      DeclareLight(d);
      SetSynonym(mds, "indirect", "bounce_factor");
      SetSynonym(mds, "max_bounces", "bounces");
      break;
    case KI_NODE_SHAPE: {
      DeclareShape(d);
      KtParamValue on;
      on.BOOL = true;
      // Files the boolean true under "matrix", for shapes alone; the matrix of a camera or light
      // gets no such entry.
      MetaDataStoreSet(mds, ks::matrix, ks::_triggers_rebuild, KI_TYPE_BOOLEAN, &on);
      break;
    }
    default:
      break;
  }
}

// The result is the full fixed table, including names that a type declared itself and
// DeclareCommonParams therefore skipped. The tables are static, so the caller frees nothing; names
// must not be null, since every branch writes it.
int CommonParamNames(int type, const char* const** names) {
  switch (type) {
    case KI_NODE_CAMERA:
      *names = kCameraNames;
      return int(std::size(kCameraNames));
    case KI_NODE_LIGHT:
      *names = kLightNames;
      return int(std::size(kLightNames));
    case KI_NODE_SHAPE:
      *names = kShapeNames;
      return int(std::size(kShapeNames));
    default:
      *names = nullptr;
      return 0;
  }
}

// Ties the constant to the longest table: 22 light names against 18 each for cameras and shapes.
// If another table outgrows the lights, this line must measure that one instead.
static_assert(std::size(kLightNames) == kMaxCommonParams);

}  // namespace kivrel
