// The driver's side of adaptive refinement: the dicing view, the one uniform level that makes a
// mesh with other faces than quads all quads, the level of every base edge and from them the
// levels of every face and of its neighbours, then the tessellation of every mesh.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ki/camera.h"
#include "ki/msg.h"
#include "mesh/subdiv/adaptive.h"
#include "mesh/subdiv/subdiv_driver.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "shapes/shape_common.h"
#include "shapes/transform_keys.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

constexpr float kDegreesToRadians = 0.017453292519943295f;

// Where the lengths are measured: object space, world space (a matrix), or pixels (a view too).
struct Measure {
  bool world = false;
  KtMatrix object_to_world;
  bool viewed = false;
  AdaptiveView view;
  const KtMatrix* matrix() const { return world ? &object_to_world : nullptr; }
  const AdaptiveView* camera() const { return viewed ? &view : nullptr; }
};

float FirstDeformTime(const KtNode* node) {
  const KtArray* t = ShapeHead(node)->deform_time_samples;
  return t && t->nelements > 0 && t->type == KI_TYPE_FLOAT ? static_cast<const float*>(t->data)[0] : 0.0f;
}

// Two visible instances of the mesh, or of a node it is reached through, see it from two places,
// and one view cannot dice it for both.
bool InstancedMoreThanOnce(const KtNode* node) {
  for (const KtNode* n = node; n; n = n->proc_owner) {
    const KtShapeValueHead* head = ShapeHead(n);
    const uint16_t flags = __atomic_load_n(&head->flags, __ATOMIC_RELAXED);
    const uint16_t mark = head->visibility ? KI_SHAPE_FLAG_INSTANCED : KI_SHAPE_FLAG_INSTANCED_TWICE;
    if (flags & mark) return true;
  }
  return false;
}

float CameraFov(const KtNode* camera) {
  KtParamValue v;
  v.FLT = 0;
  return NodeGetParamValue(camera, KtString("fov"), KI_TYPE_FLOAT, &v) ? v.FLT : 0;
}

// The dicing camera's view; false, after its warning, when there is none to use.
bool ReadView(const KtNode* node, const AdaptiveRequest& q, float time, AdaptiveView& view) {
  const KtNode* camera = q.dicing_camera ? q.dicing_camera : g_options ? g_options->camera : nullptr;
  if (!camera) {
    KiMsgWarning("[subdiv] %s: no camera found for view-dependent subdivision; disabling subdivision",
                 NodeName(node));
    return false;
  }
  const KtNodeEntry* entry = camera->getNodeEntry();
  if (!entry || entry->type != KI_NODE_CAMERA) {
    KiMsgWarning(
        "[subdiv] %s: node \"%s\" is not a camera, cannot use view-dependent subdivision; disabling "
        "subdivision",
        NodeName(node), NodeName(camera));
    return false;
  }
  const CameraRecord* record = CameraRecordOf(camera);
  if (!record || (record->kind != CameraKind::kPerspective && !(record->fov > 0))) {
    KiMsgWarning(
        "[subdiv] %s: node \"%s\" is not a perspective camera, cannot use view-dependent "
        "subdivision; disabling subdivision",
        NodeName(node), NodeName(camera));
    return false;
  }
  KtMatrix to_world;
  KiCameraToWorldMatrix(camera, time, to_world);
  for (int c = 0; c < 3; ++c) view.camera_position[c] = to_world[3][c];
  KiWorldToCameraMatrix(camera, time, view.world_to_camera);
  const int32_t width = g_options ? g_options->xres : 0;
  const float fov = NodeFindParam(camera, KtString("fov")) ? CameraFov(camera) : record->fov;
  view.pixel_scale = float(width) / (fov * kDegreesToRadians);
  return true;
}

Measure ReadMeasure(const KtNode* node, const AdaptiveRequest& q) {
  Measure m;
  if (!q.raster) return m;
  if (InstancedMoreThanOnce(node))
    KiMsgWarning(
        "[subdiv] %s: instanced multiple times, set 'subdiv_adaptive_space' to 'object' and review "
        "'subdiv_adaptive_error'",
        NodeName(node));
  const float time = FirstDeformTime(node);
  KtMatrix inverse;
  WorldMatrixAtTime(node, nullptr, m.object_to_world, inverse, time);
  m.world = true;
  m.viewed = ReadView(node, q, time, m.view);
  return m;
}

void Place(const Measure& m, const float* p, float* out) {
  float x[3] = {p[0], p[1], p[2]};
  for (const KtMatrix* t : {m.matrix(), m.camera() ? &m.view.world_to_camera : nullptr}) {
    if (!t) continue;
    const float a = x[0], b = x[1], c = x[2];
    for (int i = 0; i < 3; ++i) x[i] = a * (*t)[0][i] + b * (*t)[1][i] + c * (*t)[2][i] + (*t)[3][i];
  }
  std::copy(x, x + 3, out);
}

// The straight length of an edge of the unrefined mesh, in the measure's space.
float EdgeMeasure(const SubdivMesh& mesh, const SubdivEdge& e, const Measure& m) {
  float a[3], b[3];
  Place(m, mesh.vertex(e.vertex0), a);
  Place(m, mesh.vertex(e.vertex1), b);
  const float d = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                            (b[2] - a[2]) * (b[2] - a[2]));
  if (!m.camera()) return d;
  const float mid[3] = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
  return d / std::sqrt(mid[0] * mid[0] + mid[1] * mid[1] + mid[2] * mid[2]) * m.view.pixel_scale;
}

bool AllQuads(const SubdivMesh& mesh) {
  return std::all_of(mesh.face_sizes.begin(), mesh.face_sizes.end(), [](uint16_t k) { return k == 4; });
}

enum class QuadStep { kReady, kBelowThreshold, kStopped };

// A mesh with other faces than quads gets one uniform level first, unless no edge is longer
// than the threshold, when it stays as it is.
QuadStep MakeQuads(const KtNode* node, SubdivWork& w, const AdaptiveRequest& q, const Measure& m,
                   uint32_t& iterations) {
  SubdivMesh& p = *w.positions;
  if (AllQuads(p)) return QuadStep::kReady;
  const bool above = std::any_of(p.edges.begin(), p.edges.end(),
                                 [&](const SubdivEdge& e) { return EdgeMeasure(p, e, m) > q.error; });
  if (!above) {
    KiMsgDebug(
        "[subdiv] %s: skipping subdivision of non-quad base mesh because it is below the error threshold",
        NodeName(node));
    return QuadStep::kBelowThreshold;
  }
  KiMsgDebug("[subdiv] %s: subdividing once because we don't have all quads as input", NodeName(node));
  if (!RefineAll(w, false)) return QuadStep::kStopped;
  --iterations;
  return QuadStep::kReady;
}

uint32_t SideOf(const SubdivEdge& e, int32_t face) {
  return uint32_t(e.face0 == face ? e.corner0 : e.corner1);
}

// Every face's levels from its edges, each capped by the face iterations of its base face.
void FaceLevels(SubdivMesh& p, const std::vector<uint8_t>& edge_levels, const AdaptiveRequest& q,
                uint32_t max_level) {
  for (uint32_t f = 0; f < p.faceCount(); ++f) {
    const uint32_t* e = &p.face_edges[4 * uint64_t(f)];
    uint32_t u = std::max(edge_levels[e[0]], edge_levels[e[2]]);
    uint32_t v = std::max(edge_levels[e[1]], edge_levels[e[3]]);
    if (q.face_iterations) {
      const uint32_t base = p.face_origin.empty() ? f : p.face_origin[f];
      const uint32_t cap = base < q.face_iterations->size() ? (*q.face_iterations)[base] : max_level;
      u = std::min(u, cap);
      v = std::min(v, cap);
    }
    p.face_levels[f] = uint16_t(u | v << 8);
  }
}

// Across each side the neighbour's levels, in this face's directions: a neighbour whose corner
// of the shared edge differs in parity runs its u along this face's v.
void NeighbourLevels(SubdivMesh& p) {
  for (uint32_t f = 0; f < p.faceCount(); ++f)
    for (uint32_t s = 0; s < 4; ++s) {
      const uint32_t g = p.quad_neighbours[4 * uint64_t(f) + s];
      uint16_t word = p.face_levels[f];
      if (g != UINT32_MAX) {
        const uint16_t across = p.face_levels[g];
        const uint32_t t = SideOf(p.edges[p.face_edges[4 * uint64_t(f) + s]], int32_t(g));
        word = (s % 2) == (t % 2) ? across : uint16_t((across >> 8) | (across << 8));
      }
      p.neighbour_levels[4 * uint64_t(f) + s] = word;
    }
}

bool Adjacency(SubdivMesh& m) {
  if (!PrepareTopology(m)) return false;
  BuildVertexFaces(m);
  ComputeQuadNeighbours(m);
  return !m.halted();
}

bool AssignLevels(SubdivWork& w, const AdaptiveRequest& q, const Measure& m, uint32_t max_level) {
  SubdivMesh& p = *w.positions;
  if (!Adjacency(p)) return false;
  std::vector<uint8_t> edge_levels(p.edges.size(), q.error == 0 ? uint8_t(max_level) : uint8_t(0));
  if (q.error > 0)
    for (uint32_t e = 0; e < p.edges.size(); ++e)
      edge_levels[e] = EdgeSubdivLevel(p, e, uint8_t(max_level), q.metric, m.camera(), m.matrix(), q.error);
  if (!FitArray(p, p.face_levels, p.faceCount()) ||
      !FitArray(p, p.neighbour_levels, 4 * uint64_t(p.faceCount())))
    return false;
  FaceLevels(p, edge_levels, q, max_level);
  NeighbourLevels(p);
  bool ok = true;
  w.forEach([&](SubdivMesh& c) {
    if (!ok || &c == &p) return;
    ok = Adjacency(c);
    if (ok) {
      c.face_levels = p.face_levels;
      c.neighbour_levels = p.neighbour_levels;
    }
  });
  return ok;
}

bool TessellateAll(SubdivWork& w) {
  bool ok = true;
  w.forEach([&](SubdivMesh& m) {
    if (!ok) return;
    AdaptiveSubdivide(m, &m != w.positions.get());
    if (&m == w.normals.get()) Renormalise(m);
    ok = !m.halted();
  });
  return ok;
}

}  // namespace

AdaptiveResult AdaptiveRefine(const KtNode* node, SubdivWork& w, const AdaptiveRequest& q) {
  AdaptiveResult result;
  result.iterations = q.iterations;
  const Measure m = ReadMeasure(node, q);
  switch (MakeQuads(node, w, q, m, result.iterations)) {
    case QuadStep::kStopped:
      return result;
    case QuadStep::kBelowThreshold:
      result.summary = false;
      result.refined = true;
      return result;
    case QuadStep::kReady:
      break;
  }
  if (result.iterations < 1) {
    result.refined = RefineAll(w, true);
    return result;
  }
  result.iterations = std::min(result.iterations, kMaxAdaptiveLevel);
  result.refined = AssignLevels(w, q, m, result.iterations) && TessellateAll(w);
  return result;
}

}  // namespace kivrel
