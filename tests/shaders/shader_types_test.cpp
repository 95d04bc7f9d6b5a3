// The built-in shader types as scene files see them: output type, parameters in index order
// with their types and defaults, and which parameters refuse links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// One parameter as "name TYPE default... [fixed]"; "fixed" marks a non-linkable parameter.
struct TypeCase {
  // Each test looks the row up or creates its node by this name, and failure messages print it, so
  // the order of the rows has no effect on the results.
  const char* type;
  int output;
  // Element i describes parameter index i. The spec is compared as text with what Describe builds,
  // so spacing and number format count: an empty string default leaves the space after STRING, and
  // with the mark there are two spaces, as in "uvset STRING  fixed". The closing "name" parameter
  // is not listed; the test adds it.
  std::vector<std::string> params;
};

// A row must change together with its shader's declaration: a parameter inserted in the middle
// shifts the index of the ones after it, and each of those then fails to match.
const TypeCase kTypes[] = {
    {"ray_switch",
     KI_TYPE_RGBA,
     {"camera RGBA 1 1 1 1", "shadow RGBA 1 1 1 1", "reflection RGBA 1 1 1 1", "refraction RGBA 1 1 1 1",
      "diffuse RGBA 1 1 1 1", "glossy RGBA 1 1 1 1"}},
    {"image",
     KI_TYPE_RGBA,
     {"filename STRING ",
      "filter ENUM smart_bicubic fixed",
      "mipmap_bias INT 0 fixed",
      "single_channel BOOL false fixed",
      "start_channel BYTE 0 fixed",
      "swrap ENUM periodic fixed",
      "twrap ENUM periodic fixed",
      "sscale FLOAT 1 fixed",
      "tscale FLOAT 1 fixed",
      "sflip BOOL false fixed",
      "tflip BOOL false fixed",
      "soffset FLOAT 0 fixed",
      "toffset FLOAT 0 fixed",
      "swap_st BOOL false fixed",
      "uvcoords POINT2 0 0",
      "uvset STRING  fixed",
      "multiply RGB 1 1 1",
      "offset RGB 0 0 0",
      "ignore_missing_tiles BOOL false fixed",
      "missing_tile_color RGBA 0 0 0 0"}},
    {"noise",
     KI_TYPE_FLOAT,
     {"octaves INT 1 fixed", "distortion FLOAT 0", "lacunarity FLOAT 1.92", "amplitude FLOAT 1",
      "scale VECTOR 1 1 1", "offset VECTOR 0 0 0", "coord_space ENUM object fixed"}},
    {"wireframe",
     KI_TYPE_RGB,
     {"line_width FLOAT 1", "fill_color RGB 1 1 1", "line_color RGB 0 0 0", "raster_space BOOL true",
      "edge_type ENUM triangles"}},
    {"motion_vector",
     KI_TYPE_RGB,
     {"raw BOOL false fixed", "time0 FLOAT 0 fixed", "time1 FLOAT 1 fixed", "max_displace FLOAT 0 fixed"}},
    {"ambient_occlusion",
     KI_TYPE_RGB,
     {"samples INT 3 fixed", "spread FLOAT 1", "near_clip FLOAT 0", "far_clip FLOAT 100", "falloff FLOAT 0",
      "black RGB 0 0 0", "white RGB 1 1 1", "invert_normals BOOL false", "opacity RGB 1 1 1",
      "self_only BOOL false"}},
    {"bump2d", KI_TYPE_RGBA, {"bump_map FLOAT 0", "bump_height FLOAT 0", "shader RGBA 0 0 0 1"}},
    {"bump3d",
     KI_TYPE_RGBA,
     {"bump_map FLOAT 0", "bump_height FLOAT 1", "epsilon FLOAT 1e-05", "shader RGBA 0 0 0 1"}},
    {"utility",
     KI_TYPE_RGB,
     {"color_mode ENUM color fixed", "shade_mode ENUM ndoteye fixed", "overlay_mode ENUM none fixed",
      "color RGB 1 1 1", "opacity FLOAT 1", "ao_distance FLOAT 100"}},
    {"flat", KI_TYPE_RGB, {"color RGB 1 1 1", "opacity RGB 1 1 1"}},
    {"volume_scattering",
     KI_TYPE_RGB,
     {"density FLOAT 0", "samples INT 5 fixed", "eccentricity FLOAT 0", "attenuation FLOAT 0",
      "affect_camera FLOAT 1", "affect_diffuse FLOAT 0", "affect_reflection FLOAT 1", "rgb_density RGB 1 1 1",
      "rgb_attenuation RGB 1 1 1"}},
    {"fog",
     KI_TYPE_RGB,
     {"distance FLOAT 0.02", "height FLOAT 5", "color RGB 1 1 1", "ground_point POINT 0 0 0",
      "ground_normal VECTOR 0 0 1"}},
    {"lambert",
     KI_TYPE_RGB,
     {"Kd FLOAT 0.7", "Kd_color RGB 1 1 1", "opacity RGB 1 1 1",
      "aov_direct_diffuse STRING direct_diffuse fixed",
      "aov_indirect_diffuse STRING indirect_diffuse fixed"}},
    {"standard",
     KI_TYPE_RGB,
     {"Kd FLOAT 0.7",
      "Kd_color RGB 1 1 1",
      "diffuse_roughness FLOAT 0",
      "Ks FLOAT 0",
      "Ks_color RGB 1 1 1",
      "specular_roughness FLOAT 0.466905",
      "specular_anisotropy FLOAT 0.5",
      "specular_rotation FLOAT 0",
      "Kr FLOAT 0",
      "Kr_color RGB 1 1 1",
      "reflection_exit_color RGB 0 0 0",
      "reflection_exit_use_environment BOOL false",
      "Kt FLOAT 0",
      "Kt_color RGB 1 1 1",
      "transmittance RGB 1 1 1",
      "refraction_roughness FLOAT 0",
      "refraction_exit_color RGB 0 0 0",
      "refraction_exit_use_environment BOOL false",
      "IOR FLOAT 1",
      "dispersion_abbe FLOAT 0",
      "Kb FLOAT 0",
      "Fresnel BOOL false",
      "Krn FLOAT 0",
      "specular_Fresnel BOOL false",
      "Ksn FLOAT 0",
      "Fresnel_use_IOR BOOL false",
      "Fresnel_affect_diff BOOL true",
      "emission FLOAT 0",
      "emission_color RGB 1 1 1",
      "direct_specular FLOAT 1",
      "indirect_specular FLOAT 1",
      "direct_diffuse FLOAT 1",
      "indirect_diffuse FLOAT 1",
      "enable_glossy_caustics BOOL false",
      "enable_reflective_caustics BOOL false",
      "enable_refractive_caustics BOOL false",
      "enable_internal_reflections BOOL true",
      "Ksss FLOAT 0",
      "Ksss_color RGB 1 1 1",
      "sss_radius RGB 0.1 0.1 0.1",
      "bounce_factor FLOAT 1",
      "opacity RGB 1 1 1",
      "aov_emission STRING emission fixed",
      "aov_direct_diffuse STRING direct_diffuse fixed",
      "aov_direct_specular STRING direct_specular fixed",
      "aov_indirect_diffuse STRING indirect_diffuse fixed",
      "aov_indirect_specular STRING indirect_specular fixed",
      "aov_reflection STRING reflection fixed",
      "aov_refraction STRING refraction fixed",
      "aov_refraction_opacity STRING refraction_opacity fixed",
      "aov_sss STRING sss fixed",
      "aov_direct_sss STRING direct_sss fixed",
      "aov_indirect_sss STRING indirect_sss fixed"}},
    {"hair",
     KI_TYPE_RGB,
     {"rootcolor RGB 0.1 0.1 0.1",
      "tipcolor RGB 0.5 0.5 0.5",
      "opacity RGB 1 1 1",
      "ambdiff FLOAT 0.6",
      "spec FLOAT 1",
      "spec_color RGB 1 1 1",
      "spec_shift FLOAT 0",
      "gloss FLOAT 10",
      "spec2 FLOAT 0",
      "spec2_color RGB 1 0.4 0.1",
      "spec2_shift FLOAT 0",
      "gloss2 FLOAT 7",
      "transmission FLOAT 0",
      "transmission_color RGB 1 0.4 0.1",
      "transmission_spread FLOAT 1",
      "kd_ind FLOAT 0",
      "uparam STRING  fixed",
      "vparam STRING  fixed",
      "diffuse_cache BOOL false",
      "aov_direct_diffuse STRING direct_diffuse fixed",
      "aov_direct_specular STRING direct_specular fixed",
      "aov_direct_transmission STRING direct_transmission fixed",
      "aov_indirect_diffuse STRING indirect_diffuse fixed"}},
};

std::string Num(float x) {
  // The longest %g results, such as "-1.17549e-38", take 12 characters and the terminator, so
  // nothing is cut off.
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// The declaration as the case lists it, without the linkable mark.
std::string Describe(const KtParamEntry* p) {
  // The declared type decides which member of the default is read below, so each case must name
  // the member that belongs to its type.
  const KtParamValue& d = *KiParamGetDefault(p);
  std::string s = std::string(KiParamGetName(p)) + " " + KiParamGetTypeName(KiParamGetType(p));
  switch (KiParamGetType(p)) {
    case KI_TYPE_FLOAT:
      return s + " " + Num(d.FLT);
    case KI_TYPE_RGB:
      return s + " " + Num(d.RGB.r) + " " + Num(d.RGB.g) + " " + Num(d.RGB.b);
    // Points and vectors are both read through VEC; the type word already in s still tells them
    // apart in the comparison.
    case KI_TYPE_POINT:
    case KI_TYPE_VECTOR:
      return s + " " + Num(d.VEC.x) + " " + Num(d.VEC.y) + " " + Num(d.VEC.z);
    case KI_TYPE_RGBA:
      return s + " " + Num(d.RGBA.r) + " " + Num(d.RGBA.g) + " " + Num(d.RGBA.b) + " " + Num(d.RGBA.a);
    case KI_TYPE_POINT2:
      return s + " " + Num(d.PNT2.x) + " " + Num(d.PNT2.y);
    case KI_TYPE_INT:
      return s + " " + std::to_string(d.INT);
    case KI_TYPE_BYTE:
      // std::to_string has no character overload, so the byte is promoted and printed as a number:
      // 0 gives "0".
      return s + " " + std::to_string(d.BYTE);
    case KI_TYPE_BOOLEAN:
      return s + (d.BOOL ? " true" : " false");
    case KI_TYPE_ENUM:
      // An enum default is an index into the parameter's list of names. The name is printed, so
      // reordering that list without adjusting the default shows up as a mismatch.
      return s + " " + KiParamGetEnum(p)[d.INT];
    case KI_TYPE_STRING:
      return s + " " + d.STR.c_str();
    default:
      // No row ends in a question mark, so a parameter of a type without a case here fails the
      // comparison instead of passing unnoticed.
      return s + " ?";
  }
}

// The mark is the last six characters, space included, and something must stand before it. A
// linkable parameter whose default text is itself the word "fixed" could not be written in the
// table, since its default would be taken for the mark.
bool Fixed(const std::string& spec) { return spec.size() > 6 && spec.ends_with(" fixed"); }
std::string WithoutMark(const std::string& spec) {
  // Cuts exactly the mark and keeps any space before it: "uvset STRING  fixed" becomes "uvset
  // STRING ", which is what Describe gives for an empty default.
  return Fixed(spec) ? spec.substr(0, spec.size() - 6) : spec;
}
// A parameter name holds no space, so the text up to the first one is the name: "filter ENUM
// smart_bicubic fixed" gives "filter".
std::string NameOf(const std::string& spec) { return spec.substr(0, spec.find(' ')); }

class ShaderTypesTest : public ShadingTest {};

TEST_F(ShaderTypesTest, ParametersAreDeclaredInTheirOrderWithTheirDefaults) {
  for (const TypeCase& t : kTypes) {
    const KtNodeEntry* e = KiNodeEntryLookUp(t.type);
    // Fatal, because the calls below all use the entry.
    ASSERT_NE(e, nullptr) << t.type;
    EXPECT_EQ(KiNodeEntryGetType(e), KI_NODE_SHADER) << t.type;
    EXPECT_EQ(KiNodeEntryGetOutputType(e), t.output) << t.type;
    // The extra one is the "name" parameter that follows the listed ones: flat lists 2 and must
    // report 3. The check is fatal so that the loop and the last lookup stay within the declared
    // indices.
    ASSERT_EQ(KiNodeEntryGetNumParams(e), int(t.params.size()) + 1) << t.type;
    for (size_t i = 0; i < t.params.size(); ++i) {
      const KtParamEntry* p = KiNodeEntryGetParameter(e, uint32_t(i));
      EXPECT_EQ(Describe(p), WithoutMark(t.params[i])) << t.type;
      // The result of the metadata call is ignored, so this starting value stands for a parameter
      // that declares nothing about links.
      bool linkable = true;
      KiMetaDataGetBool(e, KiParamGetName(p), "linkable", &linkable);
      // Checked in both directions: a marked parameter that accepts links fails, and so does an
      // unmarked one that refuses them.
      EXPECT_EQ(linkable, !Fixed(t.params[i])) << t.type << " " << t.params[i];
    }
    EXPECT_EQ(Describe(KiNodeEntryGetParameter(e, uint32_t(t.params.size()))), "name STRING ") << t.type;
  }
}

// Shaders install in one fixed order, which hosts that list the types see; the light filters
// sit among them.
TEST_F(ShaderTypesTest, ShadersInstallInTheirOrder) {
  const std::vector<std::string> kOrder = {
      "ray_switch",    "image",   "noise",    "utility",       "wireframe",
      "motion_vector", "gobo",    "barndoor", "light_blocker", "light_decay",
      "flat",          "lambert", "standard", "hair",          "ambient_occlusion",
      "bump2d",        "bump3d",  "sky",      "physical_sky",  "volume_scattering",
      "fog",           "density"};
  std::vector<std::string> seen;
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(KI_NODE_SHADER);
  while (!KiNodeEntryIteratorFinished(it)) {
    const std::string name = KiNodeEntryGetName(KiNodeEntryIteratorGetNext(it));
    // Shader types outside the list are skipped, so further installed ones do not disturb the
    // comparison, wherever they come in the sequence.
    if (std::find(kOrder.begin(), kOrder.end(), name) != kOrder.end()) seen.push_back(name);
  }
  KiNodeEntryIteratorDestroy(it);
  // Comparing whole vectors catches a missing type and a repeated one as well as a wrong order.
  EXPECT_EQ(seen, kOrder);
}

TEST_F(ShaderTypesTest, ALinkIntoAFixedParameterIsRefusedWithTheWarning) {
  // One source serves every attempt, since each link is expected to be refused.
  KtNode* source = Constant("constant_rgb", 0, 0, 0);
  for (const TypeCase& t : kTypes)
    for (const std::string& spec : t.params) {
      if (!Fixed(spec)) continue;
      const std::string param = NameOf(spec);
      // A new node for each parameter, so no attempt depends on what an earlier one left behind.
      KtNode* node = KiNode(t.type);
      // Must come right before the link: the count below expects exactly one warning, and it has
      // to belong to this attempt.
      Forget();
      EXPECT_FALSE(KiNodeLink(source, param.c_str(), node)) << t.type << "." << param;
      EXPECT_EQ(KiNodeGetLink(node, param.c_str()), nullptr);
      // The warning names the type and the parameter, for example "image(filter): " followed by
      // the reason, so a refusal for another reason does not count.
      EXPECT_EQ(Warnings(std::string(t.type) + "(" + param +
                         "): trying to link to a parameter declared as non-linkable"),
                1)
          << t.type << "." << param;
    }
}

}  // namespace
}  // namespace kivrel::testing
