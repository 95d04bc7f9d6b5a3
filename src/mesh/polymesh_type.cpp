// polymesh: a shape of polygons given as face sizes, per-corner index arrays and vertex,
// normal and uv lists, with the settings of its subdivision and displacement. Its geometry is
// read once, at initialisation, into the mesh record; every later stage works on the record.
#include <cmath>
#include <cstddef>

#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "math/bbox.h"
#include "mesh/point_cloud.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "scene/metadata_store.h"
#include "scene/options.h"
#include "scene/param_decl.h"
#include "shapes/shape_common.h"

namespace kivrel {

// Every parameter below is tied to this struct by byte offset, and its size is also published as
// metadata, so a change of layout has to be a deliberate one.
static_assert(sizeof(PolymeshNodeData) == 200, "the polymesh value block is declared as 200 bytes");

namespace {

// A name's position is the integer kept in `polymesh_flags`: "catclark" is 1. Reordering or
// inserting names changes what stored values mean, and a longer list must still fit its mask. The
// null ends the list.
const char* kSubdivTypes[] = {"none", "catclark", "linear", nullptr};
const char* kAdaptiveMetrics[] = {"auto", "edge_length", "flatness", nullptr};
const char* kAdaptiveSpaces[] = {"raster", "object", nullptr};
const char* kUvSmoothings[] = {"pin_corners", "pin_borders", "linear", "smooth", nullptr};

// These names must match the ones in DeclareGeometry, because the metadata is attached by name.
// `disp_map` is an array too but counts as a setting, so it is left out.
constexpr const char* kGeometryArrays[] = {"nsides",           "vidxs",  "nidxs", "uvidxs", "crease_idxs",
                                           "crease_sharpness", "shidxs", "vlist", "nlist",  "uvlist"};

constexpr int At(size_t offset) { return int(offset); }

// The default is an array of no elements and one key that already carries its element type. If
// that allocation fails, the parameter is not declared at all.
void Array(KtList* params, const char* name, size_t offset, uint8_t type) {
  KtParamValue v;
  v.ARRAY = KiArrayAllocate(0, 1, type);
  if (v.ARRAY) DeclareParam(params, name, KI_TYPE_ARRAY, v, At(offset), type);
}

void Scalar(KtList* params, const char* name, uint16_t type, KtParamValue v, size_t offset) {
  DeclareParam(params, name, type, v, At(offset));
}

// A field of `polymesh_flags`: a BOOL or an ENUM read and written through its mask.
void Flag(KtList* params, const char* name, uint16_t type, int d, uint32_t mask, uint32_t shift,
          const char** list = nullptr) {
  KtParamValue v;
  // The default has to go into the member that the declared type reads.
  if (type == KI_TYPE_BOOLEAN)
    v.BOOL = d != 0;
  else
    v.INT = d;
  // All flags share this one offset and are told apart by mask and shift alone, so two overlapping
  // masks would make one parameter overwrite another.
  DeclareParam(params, name, type, v, At(offsetof(PolymeshNodeData, polymesh_flags)), 0, list, mask, shift);
}

KtParamValue Flt(float f) {
  KtParamValue v;
  v.FLT = f;
  return v;
}
KtParamValue Byte(uint8_t b) {
  KtParamValue v;
  v.BYTE = b;
  return v;
}

void DeclareGeometry(KtList* p) {
  using V = PolymeshNodeData;
  Array(p, "nsides", offsetof(V, nsides), KI_TYPE_UINT);
  Array(p, "vidxs", offsetof(V, vidxs), KI_TYPE_UINT);
  Array(p, "nidxs", offsetof(V, nidxs), KI_TYPE_UINT);
  Array(p, "uvidxs", offsetof(V, uvidxs), KI_TYPE_UINT);
  Array(p, "crease_idxs", offsetof(V, crease_idxs), KI_TYPE_UINT);
  Array(p, "crease_sharpness", offsetof(V, crease_sharpness), KI_TYPE_FLOAT);
  // One byte per face, so a shader index is at most 255.
  Array(p, "shidxs", offsetof(V, shidxs), KI_TYPE_BYTE);
  Array(p, "vlist", offsetof(V, vlist), KI_TYPE_POINT);
  Array(p, "nlist", offsetof(V, nlist), KI_TYPE_VECTOR);
  Array(p, "uvlist", offsetof(V, uvlist), KI_TYPE_POINT2);
}

void DeclareSubdivision(KtList* p) {
  namespace f = polymesh_flags;
  using V = PolymeshNodeData;
  Flag(p, "smoothing", KI_TYPE_BOOLEAN, 0, f::kSmoothing, 0);
  Flag(p, "subdiv_type", KI_TYPE_ENUM, 0, f::kSubdivTypeMask, f::kSubdivTypeShift, kSubdivTypes);
  Scalar(p, "subdiv_iterations", KI_TYPE_BYTE, Byte(1), offsetof(V, subdiv_iterations));
  Scalar(p, "subdiv_adaptive_error", KI_TYPE_FLOAT, Flt(0), offsetof(V, subdiv_adaptive_error));
}

void DeclareSettings(KtList* p) {
  namespace f = polymesh_flags;
  using V = PolymeshNodeData;
  Scalar(p, "subdiv_dicing_camera", KI_TYPE_NODE, KtParamValue(), offsetof(V, subdiv_dicing_camera));
  Flag(p, "subdiv_adaptive_metric", KI_TYPE_ENUM, 0, f::kAdaptiveMetricMask, f::kAdaptiveMetricShift,
       kAdaptiveMetrics);
  Flag(p, "subdiv_adaptive_space", KI_TYPE_ENUM, 0, f::kAdaptiveSpaceMask, f::kAdaptiveSpaceShift,
       kAdaptiveSpaces);
  Flag(p, "subdiv_uv_smoothing", KI_TYPE_ENUM, 0, f::kUvSmoothingMask, f::kUvSmoothingShift, kUvSmoothings);
  // The literal shifts here and at `disp_autobump` have to agree with the bit positions of their
  // masks.
  Flag(p, "subdiv_smooth_derivs", KI_TYPE_BOOLEAN, 0, f::kSubdivSmoothDerivs, 2);
  Array(p, "disp_map", offsetof(V, disp_map), KI_TYPE_NODE);
  Scalar(p, "disp_padding", KI_TYPE_FLOAT, Flt(0), offsetof(V, disp_padding));
  Scalar(p, "disp_height", KI_TYPE_FLOAT, Flt(1), offsetof(V, disp_height));
  Scalar(p, "disp_zero_value", KI_TYPE_FLOAT, Flt(0), offsetof(V, disp_zero_value));
  Flag(p, "disp_autobump", KI_TYPE_BOOLEAN, 0, f::kDispAutobump, 3);
  Scalar(p, "autobump_visibility", KI_TYPE_BYTE, Byte(159), offsetof(V, autobump_visibility));
}

void PolyMeshParameters(KtList* params, KtMetaDataStore* mds) {
  MetaDataSetInt(mds, KtString(), ks::_struct_size, int(sizeof(PolymeshNodeData)));
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, int(sizeof(KtShapeValueHead)));
  DeclareGeometry(params);
  DeclareSubdivision(params);
  MetaDataSetStr(mds, KtString("subdiv_adaptive_error"), ks::_synonym, KtString("subdiv_pixel_error"));
  DeclareSettings(params);
  MetaDataSetBool(mds, KtString(), ks::_supports_rebuild, true);
  MetaDataSetStr(mds, KtString("disp_autobump"), ks::_synonym, KtString("autobump"));
  // Marks the bulky geometry only; the subdivision and displacement settings do not get this mark.
  for (const char* name : kGeometryArrays)
    MetaDataSetBool(mds, KtString(name), ks::_skip_copy_on_instance, true);
}

// The displacement shaders pad the box only while displacement runs: subdivision being off
// does not stop it.
bool PadsBounds(const KtNode* node) {
  // The global option wins over whatever shaders the node has.
  if (g_options && g_options->ignore_displacement) return false;
  const KtArray* map = PolymeshNodeDataOf(node)->disp_map;
  // The element type is checked first because the data is then read as node pointers.
  if (!map || !map->data || map->type != KI_TYPE_NODE) return false;
  KtNode* const* shaders = static_cast<KtNode* const*>(map->data);
  // Null entries do not count: {null, shader} pads the box, {null, null} does not.
  for (uint32_t i = 0; i < map->nelements; ++i)
    if (shaders[i]) return true;
  return false;
}

void Initialize(KtNode* node, void*) { PolyMeshInitialize(node); }
void Update(KtNode* node, void*) { PolyMeshUpdate(node); }

const KtCommonMethods kCommon = {PolyMeshParameters, Initialize, Update, PolyMeshFinish};

// Designated initialisers must follow the order in which the struct declares its members, so a new
// entry goes in at its declared place, not simply at the end.
const KtShapeMethods kShape = {
    .shadingGeometry = PolyMeshShadingGeometry,
    .bounds = PolyMeshBounds,
    .uvAtHit = PolyMeshUvAtHit,
    .userDataContext = PolyMeshUserDataContext,
    .createAccel = PolyMeshCreateAccel,
    .hitDerivatives = PolyMeshHitGeometry,
    .shaderIndex = PolyMeshShaderIndex,
    .deformKeys = PolyMeshDeformKeys,
    .selfShadowPasses = PolyMeshSelfShadowPasses,
    .triangleCount = PolyMeshTriangleCount,
    .triangleVertices = PolyMeshTriangleVertices,
    .triangleVertexNormals = PolyMeshTriangleVertexNormals,
    .triangleVertexUVs = PolyMeshTriangleVertexUVs,
    .polygonCorners = PolyMeshPolygonCorners,
    .pointBarycentrics = PolyMeshPointBarycentrics,
    .autobump = PolyMeshAutobump,
};

}  // namespace

// Both tables above have internal linkage, so other files reach them through this pair.
const KtNodeMethods kPolyMeshMethods = {&kCommon, &kShape};

void PolyMeshUpdate(KtNode* node) { ShapeCommonUpdate(node); }

void PolyMeshFinish(KtNode* node) {
  KtShapeData* rec = ShapeDataOf(node);
  PolyMesh* mesh = PolyMeshOf(node);
  if (!mesh) return;
  PointCloudsRelease(rec);
  // Releasing empties the mesh but leaves the record's own memory, which triangle preparation
  // relies on when it drops a mesh with an oversized face. The record is therefore freed
  // separately.
  PolyMeshRelease(mesh);
  KiFree(mesh);
  // Keeps the shape data from pointing at freed memory.
  rec->kind_data = nullptr;
}

// Gives the box of one deformation key, or of all keys together for kAllKeys or a negative key.
// Without vertices the result is the empty box.
void PolyMeshBounds(const KtNode* node, KtBBox* out, uint32_t key) {
  const PolyMesh* mesh = PolyMeshOf(node);
  KtBBox box = kEmptyBBox;
  if (mesh && mesh->vlist && mesh->num_vertices) {
    const uint32_t keys = mesh->num_keys ? mesh->num_keys : 1;
    // A key past the end falls back to the last one: with 3 keys, key 5 gives first = 2 and last =
    // 3.
    const uint32_t first = key == kAllKeys || int32_t(key) < 0 ? 0 : (key < keys ? key : keys - 1);
    const uint32_t last = key == kAllKeys || int32_t(key) < 0 ? keys : first + 1;
    // Positions are stored key after key, so with 100 vertices key 2 covers elements 200 to 299.
    // The product is widened first because keys times vertices can exceed 32 bits.
    const KtPoint* p = mesh->vlist + uint64_t(first) * mesh->num_vertices;
    const KtPoint* end = mesh->vlist + uint64_t(last) * mesh->num_vertices;
    for (; p != end; ++p) {
      // fmin and fmax return the other operand when one is not a number, so a bad coordinate does
      // not spoil the box.
      box.min = {std::fmin(box.min.x, p->x), std::fmin(box.min.y, p->y), std::fmin(box.min.z, p->z)};
      box.max = {std::fmax(box.max.x, p->x), std::fmax(box.max.y, p->y), std::fmax(box.max.z, p->z)};
    }
  }
  // An empty box is left alone, since padding would change the value that marks it as empty.
  // Otherwise a padding of 0.5 turns the range 0 to 1 into -0.5 to 1.5.
  if (!IsEmpty(box) && PadsBounds(node)) {
    const float d = PolymeshNodeDataOf(node)->disp_padding;
    box.min = {box.min.x - d, box.min.y - d, box.min.z - d};
    box.max = {box.max.x + d, box.max.y + d, box.max.z + d};
  }
  *out = box;
}

uint32_t PolyMeshShaderIndex(const KtNode* node, uint32_t triangle) {
  const PolyMesh* mesh = PolyMeshOf(node);
  if (!mesh || !mesh->shidxs || triangle >= mesh->num_triangles) return kNoShaderIndices;
  // Shader indices are stored per face, so the triangle is mapped to its face first: in a mesh of
  // quads, triangles 6 and 7 both belong to face 3.
  const uint32_t face = PolyMeshTriangleFace(mesh, triangle);
  return face < mesh->num_polygons ? mesh->shidxs[face] : kNoShaderIndices;
}

// Never returns 0, so a caller can divide by the count or take the last key as count - 1;
// PolyMeshBounds applies the same rule.
uint32_t PolyMeshDeformKeys(const KtNode* node) {
  const PolyMesh* mesh = PolyMeshOf(node);
  return mesh && mesh->num_keys ? mesh->num_keys : 1;
}

}  // namespace kivrel
