// The one table of built-in node types. Every type installs through the same installer as a
// plug-in's, in this order; its method tables come from the folder of its family.
#include "session/builtin_types.h"

#include "core/strings.h"
#include "curves/hair_cache.h"
#include "ki/version.h"
#include "lights/light_caches.h"
#include "lights/light_common.h"
#include "mesh/displace/displace.h"
#include "mesh/subdiv/subdiv_driver.h"
#include "procedural/procedural.h"
#include "scene/builtin_methods.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"
#include "scene/universe_queries.h"
#include "shapes/shape_common.h"
#include "trace/texture_system.h"

namespace kivrel {

// Registers the built-in node types and creates the nodes a universe starts with. The declarations
// here name method tables defined elsewhere, and kBuiltinTypes pairs each with a kind, an output
// type and a name. InstallBuiltinNodeTypes first connects the hooks, then feeds the rows to the
// installer. CreateRootAndDefaultShader and CreateOptionsNode make nodes of those types by name
// through CreateNamed, so the types must be installed before either is called.
extern const KtNodeMethods kPerspCameraMethods;
extern const KtNodeMethods kOrthoCameraMethods;
extern const KtNodeMethods kFisheyeCameraMethods;
extern const KtNodeMethods kCylCameraMethods;
extern const KtNodeMethods kSphericalCameraMethods;
// The root node of a universe is of this type, so its row in the table is needed even by a scene
// that never names a list_aggregate.
extern const KtNodeMethods kListAggregateMethods;
extern const KtNodeMethods kBoxMethods;
extern const KtNodeMethods kConeMethods;
extern const KtNodeMethods kCylinderMethods;
extern const KtNodeMethods kDiskMethods;
extern const KtNodeMethods kPlaneMethods;
extern const KtNodeMethods kSphereMethods;
extern const KtNodeMethods kImplicitMethods;
extern const KtNodeMethods kVolumeMethods;
extern const KtNodeMethods kPolyMeshMethods;
extern const KtNodeMethods kCurvesMethods;
extern const KtNodeMethods kPointsMethods;
extern const KtNodeMethods kNurbsMethods;
extern const KtNodeMethods kGInstanceMethods;
extern const KtNodeMethods kProceduralMethods;
extern const KtNodeMethods kDistantLightMethods;
extern const KtNodeMethods kPointLightMethods;
extern const KtNodeMethods kSpotLightMethods;
extern const KtNodeMethods kRaySwitchMethods;
extern const KtNodeMethods kImageMethods;
extern const KtNodeMethods kNoiseMethods;
// The default shader is a utility node, so this type too is needed before a scene adds anything.
extern const KtNodeMethods kUtilityMethods;
extern const KtNodeMethods kWireframeMethods;
extern const KtNodeMethods kMotionVectorMethods;
extern const KtNodeMethods kFlatMethods;
extern const KtNodeMethods kPhotometricLightMethods;
// Of the shader rows, only barndoor, gobo and light_blocker have the output type KI_TYPE_NONE;
// light_decay, declared among them, yields a float.
extern const KtNodeMethods kBarndoorMethods;
extern const KtNodeMethods kGoboMethods;
extern const KtNodeMethods kLightDecayMethods;
extern const KtNodeMethods kLightBlockerMethods;
extern const KtNodeMethods kLambertMethods;
extern const KtNodeMethods kStandardMethods;
extern const KtNodeMethods kHairMethods;
extern const KtNodeMethods kAmbientOcclusionMethods;
extern const KtNodeMethods kBump2dMethods;
extern const KtNodeMethods kBump3dMethods;
extern const KtNodeMethods kSkyMethods;
extern const KtNodeMethods kPhysicalSkyMethods;
extern const KtNodeMethods kVolumeScatteringMethods;
extern const KtNodeMethods kFogMethods;
extern const KtNodeMethods kDensityMethods;
extern const KtNodeMethods kDriverDisplayMethods;
extern const KtNodeMethods kDriverDeepExrMethods;
extern const KtNodeMethods kDriverExrMethods;
extern const KtNodeMethods kDriverJpegMethods;
extern const KtNodeMethods kDriverPngMethods;
extern const KtNodeMethods kDriverTiffMethods;
// The order of these declarations has no effect. Moving a row of kBuiltinTypes, by contrast,
// changes the order that hosts see.
extern const KtNodeMethods kBoxFilterMethods;
extern const KtNodeMethods kTriangleFilterMethods;
extern const KtNodeMethods kDiskFilterMethods;
extern const KtNodeMethods kConeFilterMethods;
extern const KtNodeMethods kGaussianFilterMethods;
extern const KtNodeMethods kCookFilterMethods;
extern const KtNodeMethods kSincFilterMethods;
extern const KtNodeMethods kBlackmanHarrisFilterMethods;
extern const KtNodeMethods kCubicFilterMethods;
extern const KtNodeMethods kCatromFilterMethods;
extern const KtNodeMethods kCatrom2DFilterMethods;
extern const KtNodeMethods kMitnetFilterMethods;
extern const KtNodeMethods kVideoFilterMethods;
extern const KtNodeMethods kClosestFilterMethods;
extern const KtNodeMethods kFarthestFilterMethods;
extern const KtNodeMethods kHeatmapFilterMethods;
extern const KtNodeMethods kVarianceFilterMethods;
extern const KtNodeMethods kQuadLightMethods;
extern const KtNodeMethods kSkydomeLightMethods;
extern const KtNodeMethods kMeshLightMethods;
extern const KtNodeMethods kCylinderLightMethods;
// To add a type, declare its method table and add a row to kBuiltinTypes; a declaration alone
// installs nothing. The tables for options and override are not declared in this block and come
// from an included header.
extern const KtNodeMethods kDiskLightMethods;

namespace {

// One row of the table. The rows hold only constants and the addresses of objects with static
// storage, so the table is initialised before any dynamic initialiser runs and does not depend on
// the order in which source files are initialised.
struct BuiltinType {
  // The KI_NODE_ kind. It is what a node iterator's mask selects by, so a light type listed under
  // another kind would be missing from a walk over KI_NODE_LIGHT.
  int type;
  // The KI_TYPE_ of the value a shader yields, such as RGBA for image or FLOAT for noise. Rows of
  // every other kind hold KI_TYPE_NONE.
  uint8_t output_type;
  // The name scenes pass to KiNode, as in "sphere". It is also the key used to find the entry
  // again right after installation, so it must be unique in the table; with a duplicate, the
  // lookup could not tell the two entries apart.
  const char* name;
  // Points to the table owned by the type's own source file; nothing here copies or frees it.
  const KtNodeMethods* methods;
};

// In the order of installation, which the node-type iterator shows to hosts.
const BuiltinType kBuiltinTypes[] = {
    {KI_NODE_OPTIONS, KI_TYPE_NONE, "options", &kOptionsMethods},
    {KI_NODE_CAMERA, KI_TYPE_NONE, "persp_camera", &kPerspCameraMethods},
    {KI_NODE_CAMERA, KI_TYPE_NONE, "ortho_camera", &kOrthoCameraMethods},
    {KI_NODE_CAMERA, KI_TYPE_NONE, "fisheye_camera", &kFisheyeCameraMethods},
    {KI_NODE_CAMERA, KI_TYPE_NONE, "cyl_camera", &kCylCameraMethods},
    {KI_NODE_CAMERA, KI_TYPE_NONE, "spherical_camera", &kSphericalCameraMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "point_light", &kPointLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "distant_light", &kDistantLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "quad_light", &kQuadLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "spot_light", &kSpotLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "skydome_light", &kSkydomeLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "cylinder_light", &kCylinderLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "disk_light", &kDiskLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "mesh_light", &kMeshLightMethods},
    {KI_NODE_LIGHT, KI_TYPE_NONE, "photometric_light", &kPhotometricLightMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "ray_switch", &kRaySwitchMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "image", &kImageMethods},
    {KI_NODE_SHADER, KI_TYPE_FLOAT, "noise", &kNoiseMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "utility", &kUtilityMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "wireframe", &kWireframeMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "motion_vector", &kMotionVectorMethods},
    {KI_NODE_SHADER, KI_TYPE_NONE, "gobo", &kGoboMethods},
    {KI_NODE_SHADER, KI_TYPE_NONE, "barndoor", &kBarndoorMethods},
    {KI_NODE_SHADER, KI_TYPE_NONE, "light_blocker", &kLightBlockerMethods},
    {KI_NODE_SHADER, KI_TYPE_FLOAT, "light_decay", &kLightDecayMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "flat", &kFlatMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "lambert", &kLambertMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "standard", &kStandardMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "hair", &kHairMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "ambient_occlusion", &kAmbientOcclusionMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "bump2d", &kBump2dMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "bump3d", &kBump3dMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "sky", &kSkyMethods},
    {KI_NODE_SHADER, KI_TYPE_RGBA, "physical_sky", &kPhysicalSkyMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "volume_scattering", &kVolumeScatteringMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "fog", &kFogMethods},
    {KI_NODE_SHADER, KI_TYPE_RGB, "density", &kDensityMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_display", &kDriverDisplayMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_jpeg", &kDriverJpegMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_png", &kDriverPngMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_tiff", &kDriverTiffMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_deepexr", &kDriverDeepExrMethods},
    {KI_NODE_DRIVER, KI_TYPE_NONE, "driver_exr", &kDriverExrMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "box_filter", &kBoxFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "catrom_filter", &kCatromFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "catrom2d_filter", &kCatrom2DFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "closest_filter", &kClosestFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "farthest_filter", &kFarthestFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "cook_filter", &kCookFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "cone_filter", &kConeFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "cubic_filter", &kCubicFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "disk_filter", &kDiskFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "mitnet_filter", &kMitnetFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "sinc_filter", &kSincFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "blackman_harris_filter", &kBlackmanHarrisFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "triangle_filter", &kTriangleFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "video_filter", &kVideoFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "gaussian_filter", &kGaussianFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "variance_filter", &kVarianceFilterMethods},
    {KI_NODE_FILTER, KI_TYPE_NONE, "heatmap_filter", &kHeatmapFilterMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "sphere", &kSphereMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "cylinder", &kCylinderMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "cone", &kConeMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "disk", &kDiskMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "plane", &kPlaneMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "polymesh", &kPolyMeshMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "nurbs", &kNurbsMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "box", &kBoxMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "curves", &kCurvesMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "points", &kPointsMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "implicit", &kImplicitMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "volume", &kVolumeMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "ginstance", &kGInstanceMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "procedural", &kProceduralMethods},
    {KI_NODE_SHAPE, KI_TYPE_NONE, "list_aggregate", &kListAggregateMethods},
    {KI_NODE_OVERRIDE, KI_TYPE_NONE, "override", &kOverrideMethods},
};

// Creates a node of the given type and renames it. The result is null when creation fails, but a
// node whose renaming fails is still returned, without the mark below, so a non-null result does
// not prove that the name was taken.
KtNode* CreateNamed(Universe* u, KtString type, KtString name) {
  KtNode* node = NodeCreate(u, type);
  // The && keeps the order: a null node is never renamed, and the parameter at the entry's
  // m_poffset2 is marked as set only once the renaming has succeeded. The offset is read from the
  // node's own entry because it belongs to the node's type.
  if (node && NodeRename(node, name)) NodeMarkParamSet(node, node->getNodeEntry()->m_poffset2);
  return node;
}

}  // namespace

// Connects the hooks of the shape, subdivision, displacement, procedural, light, hair and texture
// code, then installs the table. All hooks are in place before the first type is installed, so
// anything reached from an installation already finds them. Keep new hooks above the loop for the
// same reason.
void InstallBuiltinNodeTypes() {
  InstallShapeHooks();
  InstallSubdivision();
  InstallDisplacement();
  InstallProceduralHooks();
  InstallLightCacheHooks();
  InstallHairCacheFlush();
  // This stores the function itself and does not call it, so no texture is flushed here. The
  // accessor gives access to the stored hook, and the assignment replaces whatever it held.
  TheTextureFlushHook() = InvalidateAllTextures;
  // Here too a function is handed over for later use, not run.
  SetPluginLightUpdate(UpdatePluginLight);
  // Rows go in one by one, and one that fails to install is passed over while the loop carries on.
  // The result of InstallNodeEntry serves only as a success test, so the new entry is looked up by
  // name to set its builtin flag: for "persp_camera", install, find the index of that name, then
  // mark the entry at that index. The lookup result is used unchecked because it happens only
  // after a successful install. Every row passes KI_VERSION, the version of the headers this code
  // is compiled with.
  for (const BuiltinType& t : kBuiltinTypes)
    if (InstallNodeEntry(t.type, t.output_type, t.name, nullptr, t.methods, KI_VERSION))
      NodeEntryAt(FindNodeEntryIndex(KtString(t.name)))->builtin = true;
}

// Fills two fields of the universe and overwrites what they held, so calling it twice would
// replace both pointers without releasing the earlier nodes. Either field becomes null if its node
// cannot be created, and no failure is reported to the caller.
void CreateRootAndDefaultShader(Universe* u) {
  // The root is an ordinary node of a shape type, so it is included in counts over KI_NODE_SHAPE:
  // a universe without any scene shapes reports 1, not 0.
  u->root = CreateNamed(u, ks::list_aggregate, ks::root);
  u->default_shader = CreateNamed(u, ks::utility, ks::ki_default_reflection_shader);
}

// The type and the node share the name options. Unlike the root and the default shader, the new
// node is not stored in the universe by this function, and a failed creation goes unreported.
void CreateOptionsNode(Universe* u) { CreateNamed(u, ks::options, ks::options); }

}  // namespace kivrel
