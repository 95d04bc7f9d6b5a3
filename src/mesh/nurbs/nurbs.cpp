// nurbs: a tensor-product B-spline surface of two degrees, two knot vectors and a grid of
// control points, optionally motion-keyed. It is never intersected as such: initialisation
// tessellates it into a grid of quads, carries its varying user data over to the vertices and
// turns the node in place into a polymesh, which it initialises at once.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/strings.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "mesh/nurbs/knot_vector.h"
#include "mesh/nurbs/nurbs_channels.h"
#include "mesh/nurbs/scratch.h"
#include "mesh/nurbs/tessellate.h"
#include "mesh/polymesh.h"
#include "scene/node_copy.h"
#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "shapes/shape_common.h"
#include "shapes/simple_shape.h"

namespace kivrel {
namespace {

struct NurbsValues {
  KtShapeValueHead head;
  int32_t degree_u;
  int32_t degree_v;
  KtArray* knots_u;
  KtArray* knots_v;
  KtArray* cvs;
  int32_t tesselate_u;
  int32_t tesselate_v;
  KtNode* disp_map;
  float disp_padding;
  float disp_height;
  float disp_zero_value;
  bool smoothing;
};

// A "nurbs" node is created with the value block of a "polymesh" and becomes one in place.
static_assert(sizeof(NurbsValues) <= sizeof(PolymeshNodeData), "a nurbs node must fit a polymesh's block");

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamInt(params, offsetof(NurbsValues, degree_u), "degree_u", 3);
  KiNodeParamInt(params, offsetof(NurbsValues, degree_v), "degree_v", 3);
  KiNodeParamArray(params, offsetof(NurbsValues, knots_u), "knots_u", KiArray(0, 1, KI_TYPE_FLOAT));
  KiNodeParamArray(params, offsetof(NurbsValues, knots_v), "knots_v", KiArray(0, 1, KI_TYPE_FLOAT));
  KiNodeParamArray(params, offsetof(NurbsValues, cvs), "cvs", KiArray(0, 1, KI_TYPE_FLOAT));
  KiNodeParamInt(params, offsetof(NurbsValues, tesselate_u), "tesselate_u", 5);
  KiNodeParamInt(params, offsetof(NurbsValues, tesselate_v), "tesselate_v", 5);
  KiNodeParamNode(params, offsetof(NurbsValues, disp_map), "disp_map", nullptr);
  KiNodeParamFlt(params, offsetof(NurbsValues, disp_padding), "disp_padding", 0.0f);
  KiNodeParamFlt(params, offsetof(NurbsValues, disp_height), "disp_height", 0.0f);
  KiNodeParamFlt(params, offsetof(NurbsValues, disp_zero_value), "disp_zero_value", 0.0f);
  KiNodeParamBool(params, offsetof(NurbsValues, smoothing), "smoothing", false);
  DeclareShapeTypeMetadata(mds, int(sizeof(NurbsValues)));
}

bool HasFloats(const KtArray* a) { return a && a->data && a->nelements > 0 && a->type == KI_TYPE_FLOAT; }
const float* Floats(const KtArray* a) { return static_cast<const float*>(a->data); }

// What validation established about the node's description.
struct Description {
  int pu, pv;
  uint32_t nu, nv;  // control points along u and v
  uint32_t keys;
  uint32_t stride;  // floats a control point in "cvs": 3, or 4 with a weight
  uint64_t points() const { return uint64_t(nu) * nv; }
};

bool ValidKnots(const NurbsValues* v, const char* name) {
  if (!KnotsUsable(v->degree_u, Floats(v->knots_u), v->knots_u->nelements)) {
    KiMsgError("[nurbs] %s: bad u knots vector -- nonincreasing", name);
    return false;
  }
  if (!KnotsUsable(v->degree_v, Floats(v->knots_v), v->knots_v->nelements)) {
    KiMsgError("[nurbs] %s: bad v knots vector -- nonincreasing", name);
    return false;
  }
  return true;
}

bool Validate(const NurbsValues* v, const char* name, Description* d) {
  if (!HasFloats(v->knots_u) || !HasFloats(v->knots_v) || !HasFloats(v->cvs)) {
    KiMsgWarning("[nurbs] %s: empty nurbs node", name);
    return false;
  }
  if (v->degree_u < 1 || v->degree_u > kMaxNurbsDegree || v->degree_v < 1 || v->degree_v > kMaxNurbsDegree) {
    KiMsgError("[nurbs] %s: bad degree_u or degree_v specified (expected between 1 and 9 inclusive)", name);
    return false;
  }
  if (v->tesselate_u < 1 || v->tesselate_u > 100 || v->tesselate_v < 1 || v->tesselate_v > 100) {
    KiMsgError(
        "[nurbs] %s: invalid tesselate_u and/or tesselate_v parameter (expected between 1 and 100 inclusive)",
        name);
    return false;
  }
  if (!ValidKnots(v, name)) return false;
  *d = {v->degree_u,
        v->degree_v,
        v->knots_u->nelements - uint32_t(v->degree_u) - 1,
        v->knots_v->nelements - uint32_t(v->degree_v) - 1,
        v->cvs->nkeys,
        0};
  const uint64_t count = v->cvs->nelements;
  if (count / 4 == d->points()) {
    d->stride = 4;
  } else if (count == 3 * d->points()) {
    d->stride = 3;
  } else {
    KiMsgError("[nurbs] %s: incorrect #cvs, expecting numU:%d, numV:%d,i numKeys:%d", name, int(d->nu),
               int(d->nv), int(d->keys));
    return false;
  }
  return true;
}

// The surfaces and their control points; the polymeshes they become count in the NURBS rows
// of the geometry records.
void CountSurface(uint64_t points) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  const uint32_t clamped = uint32_t(std::min<uint64_t>(points, UINT32_MAX));
  StatAdd<uint32_t>(s, s->nurbs_surfaces, 1);
  StatLower(s, s->nurbs_min_cvs, clamped);
  StatMax<uint32_t>(s, s->nurbs_max_cvs, clamped);
  StatAdd<uint64_t>(s, s->nurbs_cvs, points);
}

// Weighted points are divided by w (a zero weight leaves the point as it is) and then
// evaluated as a polynomial surface.
void CopyControlPoints(const KtArray* cvs, const Description& d, float* out) {
  const float* in = Floats(cvs);
  for (uint32_t k = 0; k < d.keys; ++k) {
    const float* block = in + size_t(k) * cvs->nelements;
    for (uint64_t c = 0; c < d.points(); ++c, out += 3) {
      const float* p = block + c * d.stride;
      const float w = d.stride == 4 && p[3] != 0 ? p[3] : 1.0f;
      out[0] = d.stride == 4 ? p[0] / w : p[0];
      out[1] = d.stride == 4 ? p[1] / w : p[1];
      out[2] = d.stride == 4 ? p[2] / w : p[2];
    }
  }
}

struct Resolution {
  uint32_t u, v;
};

// One quad shows a flat, straight-edged surface, unless it moves or may be displaced. A
// degree 1 surface is a single bilinear patch only when its net is 2 x 2.
bool TakesFlatShortcut(const NurbsValues* v, const Description& d, const NurbsSurface& s) {
  if (d.keys != 1) return false;
  if (v->disp_map && !(g_options && g_options->ignore_displacement)) return false;
  if (d.pu == 1 && d.pv == 1 && d.nu == 2 && d.nv == 2) return true;
  return NurbsNetIsFlat(s);
}

// The grid, or false after the tessellation error when its arrays could not be indexed.
bool ChooseResolution(const NurbsValues* v, const Description& d, const NurbsSurface& s, const char* name,
                      Resolution* r) {
  if (TakesFlatShortcut(v, d, s)) {
    *r = {2, 2};
  } else {
    const uint64_t ru = std::max<uint64_t>(5, uint64_t(v->tesselate_u) * d.nu);
    const uint64_t rv = std::max<uint64_t>(5, uint64_t(v->tesselate_v) * d.nv);
    // Positions of every key and the four corners of every quad are counted in 32 bits.
    if (ru > UINT32_MAX || rv > UINT32_MAX || 3 * ru * rv * d.keys > UINT32_MAX ||
        4 * (ru - 1) * (rv - 1) > UINT32_MAX) {
      KiMsgError(
          "[nurbs] %s: invalid tesselate_u and/or tesselate_v parameter (expected between 1 and 100 "
          "inclusive)",
          name);
      return false;
    }
    *r = {uint32_t(ru), uint32_t(rv)};
  }
  KiMsgDebug("[nurbs] %s: tessellated - %dx%d", name, int(r->u), int(r->v));
  return true;
}

// The arrays of the polymesh the surface becomes. Until they are handed to the node they
// belong to this record.
struct MeshArrays {
  KtArray* vlist = nullptr;
  KtArray* nlist = nullptr;
  KtArray* uvlist = nullptr;
  KtArray* vidxs = nullptr;
  KtArray* nsides = nullptr;

  ~MeshArrays() {
    for (KtArray* a : {vlist, nlist, uvlist, vidxs, nsides}) KiArrayDestroy(a);
  }
  bool allocate(const Resolution& r, uint32_t keys, bool normals) {
    const uint32_t vertices = r.u * r.v, faces = (r.u - 1) * (r.v - 1);
    vlist = KiArrayAllocate(vertices, uint8_t(keys), KI_TYPE_POINT);
    nlist = normals ? KiArrayAllocate(vertices, uint8_t(keys), KI_TYPE_VECTOR) : nullptr;
    uvlist = KiArrayAllocate(vertices, 1, KI_TYPE_POINT2);
    vidxs = KiArrayAllocate(4 * faces, 1, KI_TYPE_UINT);
    nsides = KiArrayAllocate(faces, 1, KI_TYPE_UINT);
    return vlist && uvlist && vidxs && nsides && (nlist || !normals);
  }
};

// Quads column by column: face (i, j) is number i * (res_v - 1) + j.
void FillFaces(const Resolution& r, MeshArrays* m) {
  auto* corners = static_cast<uint32_t*>(m->vidxs->data);
  for (uint32_t i = 0; i + 1 < r.u; ++i)
    for (uint32_t j = 0; j + 1 < r.v; ++j, corners += 4) {
      const uint32_t at = j * r.u + i;
      corners[0] = at;
      corners[1] = at + 1;
      corners[2] = at + r.u + 1;
      corners[3] = at + r.u;
    }
  std::fill_n(static_cast<uint32_t*>(m->nsides->data), m->nsides->nelements, 4u);
}

// Hands an array to the node; a refused one is released here.
void SetArray(KtNode* node, KtString name, KtArray*& array) {
  if (!NodeSetArrayValue(node, name, array)) KiArrayDestroy(array);
  array = nullptr;
}

void SetMeshParameters(KtNode* node, MeshArrays* m, bool smoothing) {
  KtArray* uvidxs = KiArrayCopy(m->vidxs);
  KtArray* nidxs = smoothing ? KiArrayCopy(m->vidxs) : nullptr;
  SetArray(node, ks::uvidxs, uvidxs);
  if (nidxs) SetArray(node, ks::nidxs, nidxs);
  SetArray(node, ks::vidxs, m->vidxs);
  SetArray(node, ks::nsides, m->nsides);
  SetArray(node, ks::vlist, m->vlist);
  SetArray(node, ks::uvlist, m->uvlist);
  if (m->nlist) SetArray(node, ks::nlist, m->nlist);
}

// The node becomes a polymesh and is initialised as one at once, on this thread unless
// another one claims it first.
void ConvertToPolymesh(KtNode* node, MeshArrays* m, bool smoothing) {
  ConvertNodeToPolymesh(node);
  KtParamValue flag;
  flag.BOOL = smoothing;
  NodeSetParamValue(node, ks::smoothing, KI_TYPE_BOOLEAN, &flag);
  SetMeshParameters(node, m, smoothing);
  PolymeshNodeDataOf(node)->polymesh_flags |= polymesh_flags::kFromNurbs;
  node->state.store(uint8_t(NodeState::kCreated), std::memory_order_release);
  InitializeNode(node);
}

bool Tessellate(KtNode* node, const NurbsValues* v, const Description& d) {
  const char* name = NodeName(node);
  ScratchBlock<float> points(3 * d.points() * d.keys);
  if (!points.ok()) return false;
  CopyControlPoints(v->cvs, d, points.data());
  const KnotVector ku(d.pu, Floats(v->knots_u), v->knots_u->nelements);
  const KnotVector kv(d.pv, Floats(v->knots_v), v->knots_v->nelements);
  if (!ku.ok() || !kv.ok()) return false;
  const NurbsSurface surface = {&ku, &kv, d.keys, points.data()};
  Resolution r;
  if (!ChooseResolution(v, d, surface, name, &r)) return false;
  if (!NodeEntryConversionTarget(node->getNodeEntry())) {
    KiMsgError("[nurbs] %s: no polymesh node type to convert to", name);
    return false;
  }
  const bool smoothing = v->smoothing && !(g_options && g_options->ignore_smoothing);
  MeshArrays mesh;
  NurbsUserData data(node, d.points(), uint64_t(r.u) * r.v);
  if (!mesh.allocate(r, d.keys, smoothing) || !data.ok()) return false;
  const NurbsGrid grid = {r.u, r.v, static_cast<float*>(mesh.vlist->data),
                          mesh.nlist ? static_cast<float*>(mesh.nlist->data) : nullptr,
                          static_cast<float*>(mesh.uvlist->data)};
  const bool ccw = !g_options || g_options->CCW_points;
  if (!TessellateNurbs(surface, ccw, data.channels(), grid)) return false;
  FillFaces(r, &mesh);
  data.store(node);
  ConvertToPolymesh(node, &mesh, smoothing);
  return true;
}

void CountNotConverted() {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->nurbs_not_converted, 1);
}

void Initialize(KtNode* node, void*) {
  const NurbsValues* v = ShapeValues<NurbsValues>(node);
  const char* name = NodeName(node);
  Description d;
  if (!Validate(v, name, &d)) return;
  CountSurface(d.points());
  if (d.keys == 0 || !Tessellate(node, v, d)) CountNotConverted();
}

// An unconverted node is never registered as an object; should a list name it all the
// same, it has nothing to show.
void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector* geo_normal,
                KtVector* normal, KtVector* dp_du, KtVector* dp_dv, uint8_t, float, HitData*) {
  *geo_normal = *normal = *dp_du = *dp_dv = {0, 0, 0};
}
void NoBounds(const KtNode*, KtBBox* out, uint32_t) { *out = kEmptyBBox; }
void* NoUserData(const KtNode*, uint32_t, MemPool*, float, float) { return nullptr; }
Accel* NoAccel(KtNode*, uint8_t) { return nullptr; }

const KtCommonMethods kCommon = {Parameters, Initialize, nullptr, nullptr};
const KtShapeMethods kShape = {NoGeometry, NoBounds, NoUvAtHit, NoUserData, NoAccel};

}  // namespace

extern const KtNodeMethods kNurbsMethods;
const KtNodeMethods kNurbsMethods = {&kCommon, &kShape};

}  // namespace kivrel
