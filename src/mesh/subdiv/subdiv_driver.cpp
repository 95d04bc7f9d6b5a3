// The subdivision driver: one call per mesh, at its first ray, under the mesh's accelerator
// lock. It loads the working meshes, refines every one of them level by level with the same
// rules, writes the result back into the record and prepares its triangles.
#include "mesh/subdiv/subdiv_driver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "core/crash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/time_string.h"
#include "ki/msg.h"
#include "mesh/mesh_refine.h"
#include "mesh/subdiv/adaptive.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "mesh/subdiv/subdiv_weights.h"
#include "mesh/subdiv/subdivide.h"
#include "mesh/subdiv/user_data_floats.h"
#include "scene/options.h"
#include "scene/user_params.h"

namespace kivrel {

namespace {

// ReadRequest shifts these numbers straight out of polymesh_flags and stores them without a range
// check, so the values here have to match the encoding of that bit field.
enum SubdivType : uint32_t { kNone = 0, kCatclark = 1, kLinear = 2 };
// The choice applies to every face-varying channel, normals and indexed user data included,
// through ChannelFlags. The first three values each set a flag there; kUvSmooth sets none, which
// leaves the channel to the plain smooth rules.
enum UvSmoothing : uint32_t { kPinCorners = 0, kPinBorders = 1, kUvLinear = 2, kUvSmooth = 3 };

// What the node and the options ask of this subdivision.
struct Request {
  uint32_t type = kNone;
  uint32_t uv_smoothing = kPinCorners;
  uint32_t iterations = 0;
  float adaptive_error = 0;
  bool smooth_derivs = false;
  bool compute_normals = false;
  // True as soon as the array parameter exists, even an empty one. It alone sends the mesh through
  // AdaptiveRefine: with an error of 0 every edge gets the full level, and FaceLevels then lowers
  // it face by face.
  bool face_iterations = false;
  std::vector<uint8_t> face_bytes;  // the level cap of every base face
  AdaptiveRequest adaptive;
};

bool Option(bool OptionsData::*field) { return g_options && g_options->*field; }

// The largest level that "subdiv_face_iterations" allows, 0 for an empty array, with the
// bytes of the faces.
uint32_t FaceIterationsCap(const KtNode* node, bool* present, std::vector<uint8_t>& bytes) {
  const KtUserParamEntry* p = NodeFindUserParam(node, KtString("subdiv_face_iterations"));
  *present = false;
  // 255 is the top of the range ReadRequest clamps to, so as an operand of its min it changes
  // nothing.
  if (!p || !UserParamHoldsArray(p) || !p->value.ARRAY) return 255;
  *present = true;
  const KtArray* a = p->value.ARRAY;
  // An empty array leaves this at 0, so the mesh ends up with no iterations and RunSubdivision
  // returns before it loads anything.
  uint32_t most = 0;
  bytes.resize(a->nelements);
  for (uint32_t i = 0; i < a->nelements; ++i) {
    bytes[i] = KiArrayGetByteFunc(a, i, __FILE__, __LINE__);
    most = std::max<uint32_t>(most, bytes[i]);
  }
  return most;
}

// The adaptive side of the request. "auto" measures length for a displaced mesh, whose shader
// needs vertices however flat the cage is, and flatness otherwise.
void ReadAdaptiveRequest(const PolymeshNodeData* v, Request& q) {
  // Copies adaptive_error and iterations out of q, so both must be final when this is called;
  // ReadRequest calls it last for that reason.
  AdaptiveRequest& a = q.adaptive;
  const uint32_t metric =
      (v->polymesh_flags & polymesh_flags::kAdaptiveMetricMask) >> polymesh_flags::kAdaptiveMetricShift;
  // Only the first displacement entry is looked at, and ignore_displacement makes the mesh count
  // as undisplaced.
  const bool displaced = v->disp_map && v->disp_map->nelements > 0 && v->disp_map->data &&
                         static_cast<KtNode**>(v->disp_map->data)[0] &&
                         !Option(&OptionsData::ignore_displacement);
  a.metric = metric == 1 || (metric == 0 && displaced) ? kMetricEdgeLength : kMetricFlatness;
  // A clear space bit means raster: ReadMeasure then measures edges in world space, and in pixels
  // if it finds a usable camera. A set bit keeps the lengths in object space.
  a.raster = !(v->polymesh_flags & polymesh_flags::kAdaptiveSpaceMask);
  a.dicing_camera = v->subdiv_dicing_camera;
  a.error = q.adaptive_error;
  a.iterations = q.iterations;
}

Request ReadRequest(const KtNode* node, const PolyMesh& r) {
  const PolymeshNodeData* v = PolymeshNodeDataOf(node);
  Request q;
  q.type = (v->polymesh_flags & polymesh_flags::kSubdivTypeMask) >> polymesh_flags::kSubdivTypeShift;
  q.uv_smoothing =
      (v->polymesh_flags & polymesh_flags::kUvSmoothingMask) >> polymesh_flags::kUvSmoothingShift;
  q.adaptive_error = v->subdiv_adaptive_error;
  const bool derivs = v->polymesh_flags & polymesh_flags::kSubdivSmoothDerivs;
  q.smooth_derivs = derivs && r.num_uvs != 0;
  if (derivs && r.num_uvs == 0)
    KiMsgWarning("[subdiv] %s: polymesh does not have UV coordinates, ignoring subdiv_smooth_derivs",
                 NodeName(node));
  q.compute_normals = !Option(&OptionsData::ignore_smoothing) &&
                      (v->polymesh_flags & polymesh_flags::kSmoothing) && r.num_normals == 0;
  // Without options, 999 lies above the clamp's upper end and so imposes no limit. A request of
  // 300 then becomes 255, and a negative one becomes 0.
  const int32_t max_subdivisions = g_options ? g_options->max_subdivisions : 999;
  q.iterations =
      uint32_t(std::clamp<int32_t>(std::min<int32_t>(v->subdiv_iterations, max_subdivisions), 0, 255));
  // The largest face cap bounds the whole mesh: 5 iterations with caps 1, 3 and 2 become 3. The
  // smaller caps still hold for their own faces, because the bytes go on to FaceLevels.
  q.iterations = std::min(q.iterations, FaceIterationsCap(node, &q.face_iterations, q.face_bytes));
  ReadAdaptiveRequest(v, q);
  return q;
}

LoadFlags ChannelFlags(const Request& q, uint32_t floats, uint32_t keys) {
  LoadFlags f;
  f.floats = floats;
  f.keys = keys;
  f.pin_corners = q.uv_smoothing == kPinCorners;
  f.pin_borders = q.uv_smoothing == kPinBorders;
  // A linear mesh makes all its channels linear, while linear UV smoothing leaves the positions
  // smooth, since LoadPositions tests the type alone.
  f.linear = q.type == kLinear || q.uv_smoothing == kUvLinear;
  return f;
}

bool LoadPositions(const KtNode* node, const PolyMesh& r, const Request& q, SubdivWork& w) {
  std::vector<uint32_t> corners(r.vidxs->count);
  for (uint32_t c = 0; c < r.vidxs->count; ++c) corners[c] = r.vidxs->get(c);
  LoadFlags f;
  f.floats = 3;
  f.keys = r.num_keys;
  f.varying_user_data = f.base_mesh = true;
  f.compute_normals = q.compute_normals;
  // Positions pin their corners whatever the UV smoothing says. In ChooseRule this concerns
  // vertices of valence 2 only.
  f.pin_corners = true;
  f.linear = q.type == kLinear;
  f.smooth_derivs = q.smooth_derivs;
  w.positions = std::make_unique<SubdivMesh>();
  w.positions->adaptive = q.adaptive_error != 0;
  return LoadSubdivMesh(node, r, corners.data(), reinterpret_cast<const float*>(r.vlist), r.num_vertices, f,
                        *w.positions);
}

// A face-varying channel as a mesh of its own, with the creases of the positions.
std::unique_ptr<SubdivMesh> LoadChannel(const KtNode* node, const PolyMesh& r, SubdivWork& w,
                                        const CornerDataIndices& indices, const float* data,
                                        uint32_t elements, const LoadFlags& flags) {
  SubdivMesh& p = *w.positions;
  const bool creased = !p.creases.empty() || !p.corner_sharpness.empty();
  FaceVaryingSplit split;
  auto m = std::make_unique<SubdivMesh>();
  if (!SplitFaceVaryingData(*r.vidxs, indices, data, elements, flags.keys, r.vidxs->count, flags.floats,
                            creased, split) ||
      !LoadSubdivMesh(node, r, split.corner_vertex.data(), split.floats.data(), split.vertex_count, flags,
                      *m)) {
    // The callers store the mesh without testing it, so a failed load returns a marked mesh
    // instead of null. RunSubdivision finds the mark once loading is over.
    m->failed = 1;
    return m;
  }
  // The channel's topology was built before it received any creases, so it is released after the
  // transfer and PrepareTopology runs on it again before refinement. The topology of the positions
  // is not released here, as the next channel reads it too.
  if (creased && PrepareTopology(p) && PrepareTopology(*m)) {
    TransferCreases(*m, p, split.position_vertex);
    ReleaseLevelTopology(*m);
  }
  return m;
}

void LoadIndexedChannels(KtNode* node, const PolyMesh& r, SubdivWork& w, const Request& q) {
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry& p = node->m_user_entries[i];
    // An indexed parameter names its companion entry by position. The bounds test must come before
    // the lookup below, which uses the index unchecked.
    if (p.category != KI_USERDEF_INDEXED || p.name.empty() || p.index < 0 ||
        p.index >= node->m_num_user_entries)
      continue;
    const KtUserParamEntry& c = node->m_user_entries[p.index];
    if (!UserParamHoldsArray(&c) || !p.value.ARRAY || !c.value.ARRAY) continue;
    // The entry itself holds the values and its companion holds the indices.
    IndexedChannel ch{p.value.ARRAY, c.value.ARRAY, UserDataFloatCount(p.value.ARRAY), nullptr};
    // The product is taken in 64 bits, as elements times floats could overflow 32.
    std::vector<float> data(uint64_t(ch.values->nelements) * ch.floats);
    UserDataToFloats(ch.values, int(ch.floats), data.data());
    CornerDataIndices idx;
    idx.array = ch.indices;
    idx.mesh = &r;
    ch.mesh = LoadChannel(node, r, w, idx, data.data(), ch.values->nelements, ChannelFlags(q, ch.floats, 1));
    w.indexed.push_back(std::move(ch));
  }
}

void LoadChannels(KtNode* node, const PolyMesh& r, const Request& q, SubdivWork& w) {
  if (r.num_uvs) {
    LoadFlags f = ChannelFlags(q, 2, 1);
    f.smooth_derivs = q.smooth_derivs;
    CornerDataIndices idx;
    idx.packed = r.uvidxs;
    w.uvs = LoadChannel(node, r, w, idx, reinterpret_cast<const float*>(r.uvlist), r.num_uvs, f);
    // A plain pointer: w.uvs keeps ownership, so that mesh must stay in place for as long as the
    // positions may read it.
    w.positions->uv_mesh = w.uvs.get();
  }
  if (r.num_normals) {
    CornerDataIndices idx;
    idx.packed = r.nidxs;
    w.normals = LoadChannel(node, r, w, idx, reinterpret_cast<const float*>(r.nlist), r.num_normals,
                            ChannelFlags(q, 3, r.num_keys));
  }
  LoadIndexedChannels(node, r, w, q);
}

}  // namespace

// Averaging shortens unit normals: (1,0,0) and (0,1,0) give (0.5,0.5,0) of length 0.707, which is
// scaled back to (0.707,0.707,0). The data is walked as one run of three-float vectors, so the
// stride must be a multiple of three.
void Renormalise(SubdivMesh& m) {
  const uint64_t n = uint64_t(m.vertex_count) * m.stride;
  for (uint64_t i = 0; i + 3 <= n; i += 3) {
    float* v = m.vertex_data.data() + i;
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector stays zero; dividing it by its length would fill it with NaNs.
    if (len != 0)
      for (int j = 0; j < 3; ++j) v[j] /= len;
  }
}

// Takes every mesh one step further, so that all stay at the same level. After a failure the
// remaining meshes are skipped and the levels no longer agree, so a caller must give up on false.
// Normals are rescaled after each step, before they feed the next one.
bool RefineAll(SubdivWork& w, bool to_limit) {
  bool ok = true;
  w.forEach([&](SubdivMesh& m) {
    if (!ok) return;
    ok = SubdivideOnce(m, to_limit) && !m.halted();
    if (&m == w.normals.get()) Renormalise(m);
  });
  return ok;
}

// Finds a mesh that cannot be refined before any mesh has changed. The adaptive path also needs it
// because MakeQuads reads the edges of the positions. The normals are left out here; SubdivideOnce
// or Adjacency prepares theirs.
bool BuildTopologies(SubdivWork& w) {
  bool ok = true;
  w.forEach([&](SubdivMesh& m) {
    if (ok && &m != w.normals.get()) ok = PrepareTopology(m);
  });
  return ok && !w.anyFailed() && !w.anyAborted();
}

namespace {

bool Refine(SubdivWork& w, uint32_t iterations) {
  if (!BuildTopologies(w)) return false;
  for (uint32_t i = 0; i < iterations; ++i) {
    if (RenderStopping()) {
      // The mark tells a stop from a failure: RunSubdivision does not set subdiv_failed for an
      // aborted mesh.
      if (w.positions) w.positions->aborted = 1;
      return false;
    }
    if (!RefineAll(w, false)) return false;
  }
  // The limit step follows the last level, even after zero levels, and goes to ProjectToLimit
  // instead of RefineLevel.
  return RefineAll(w, true);
}

void RecordStatistics(ThreadStats* s, const Request& q, const PolyMesh& r, uint32_t base_faces) {
  if (!s) return;
  // The sum relies on the rows for 0, 1 and 2 iterations being consecutive: 2 gives kSubdiv0 + 2,
  // while 3 and 7 share kSubdiv3Plus. A mesh with face caps but no adaptive error is counted among
  // these regular rows.
  const TessRecord::Kind kind = q.adaptive_error > 0 ? TessRecord::kAdaptive
                                : q.iterations >= 3  ? TessRecord::kSubdiv3Plus
                                                     : TessRecord::Kind(TessRecord::kSubdiv0 + q.iterations);
  TessRecord& row = s->tessellation[kind];
  StatAdd(s, row.objects, 1u);
  StatLower(s, row.min_triangles, r.num_triangles);
  StatMax(s, row.max_triangles, r.num_triangles);
  StatAdd(s, row.triangles, uint64_t(r.num_triangles));
  StatAdd(s, row.elements, uint64_t(base_faces));
  StatAdd(s, s->geometry[GeometryRecord::kSubdivs].hit, 1u);
}

constexpr const char* kOutOfMemory = "[subdiv] %s: out of memory, unable to subdivide";

// Regular or adaptive refinement of the loaded meshes; false when a mesh stops.
bool RefineWork(const KtNode* node, SubdivWork& w, const Request& q, AdaptiveResult& result) {
  if (q.adaptive_error <= 0 && !q.face_iterations) return Refine(w, q.iterations);
  if (!BuildTopologies(w)) return false;
  AdaptiveRequest a = q.adaptive;
  // Points into q, which the caller keeps alive until AdaptiveRefine has returned.
  a.face_iterations = q.face_iterations ? &q.face_bytes : nullptr;
  result = AdaptiveRefine(node, w, a);
  return result.refined;
}

// Every level makes four quads of each quad of the level before, and the first one quad of each
// corner of a face: a mesh whose last level cannot be held is refused before anything is made.
// Each final face takes far more than this many bytes once its vertices and indices are counted.
constexpr double kLeastBytesPerFace = 64;

bool FitsInMemory(const KtNode* node, const PolyMesh& r, const Request& q) {
  if (q.adaptive_error > 0 || q.face_iterations) return true;
  const double corners = double(r.vidxs->count);
  // This is corners * 4^(iterations - 1): a cube of 6 quads has 24 corners, which makes 24 faces
  // after one iteration and 384 after three. It needs at least one iteration, which the caller has
  // checked. In double even 255 iterations do not overflow.
  const double faces = std::ldexp(corners, 2 * (int(q.iterations) - 1));
  const double memory = double(GetPhysicalMemory());
  // A memory size of 0 counts as unknown, which leaves only the 32-bit limit on the face count.
  if (faces <= double(UINT32_MAX) && (memory == 0 || faces * kLeastBytesPerFace <= memory)) return true;
  KiMsgWarning(
      "[subdiv] %s: %u iterations of %u faces would make %.4g faces, more than memory holds; the mesh "
      "is skipped",
      NodeName(node), q.iterations, r.num_polygons, faces);
  return false;
}

// The refinement proper; false when the mesh cannot be subdivided (the failure is then
// remembered), also false after an abort, which is not.
bool RunSubdivision(KtNode* node, PolyMesh* r, const Request& q, AdaptiveResult& result) {
  if (q.iterations < 1) return true;
  if (!FitsInMemory(node, *r, q)) {
    r->subdiv_failed = 1;
    return false;
  }
  // Compared again after a failure: if the count has moved, memory ran out; if not, the mesh is
  // reported as not manifold, unless a more exact message was already given.
  const uint64_t allocation_failures = AllocationFailuresOnThisThread();
  SubdivWork w;
  InitValenceWeights();
  w.varying = VaryingChannels(node);
  w.smooth_derivs = q.smooth_derivs;
  // The channels take their creases from the positions, so they are loaded only once the positions
  // are.
  if (LoadPositions(node, *r, q, w)) LoadChannels(node, *r, q, w);
  const bool refined = !w.anyFailed() && !w.anyAborted() && RefineWork(node, w, q, result);
  if (!refined || w.anyAborted()) {
    if (w.anyFailed() && !w.anyAborted()) {
      if (AllocationFailuresOnThisThread() != allocation_failures)
        KiMsgWarning(kOutOfMemory, NodeName(node));
      else if (!w.anyFailureTold())
        KiMsgWarning("[subdiv] %s: polymesh is not manifold, unable to subdivide", NodeName(node));
    }
    if (!w.anyAborted()) r->subdiv_failed = 1;
    return false;
  }
  if (!WriteBackSubdivision(node, r, w)) {
    // Up to this point the record was only read. A failed write-back may have left it half
    // changed, so it is released as well as marked.
    PolyMeshRelease(r);
    r->subdiv_failed = 1;
    return false;
  }
  return true;
}

}  // namespace

void SubdivideMesh(KtNode* node, uint8_t /*tid*/) {
  PolyMesh* r = PolyMeshOf(node);
  // A remembered failure ends every later call here, so the warning is not repeated.
  if (!r || r->subdiv_failed || RenderAborted()) return;
  if (!r->vidxs || !r->nsides || !r->vlist) return;
  ThreadStats* stats = GetThreadStats();
  const uint64_t start = WallClockMicros();
  const Request q = ReadRequest(node, *r);
  // Taken now because the write-back replaces num_polygons; the statistics and the summary need
  // both counts.
  const uint32_t base_faces = r->num_polygons;
  bool done = false;
  AdaptiveResult adaptive;
  // Only AdaptiveRefine fills in the result, so the regular path reports this count.
  adaptive.iterations = q.iterations;
  try {
    done = RunSubdivision(node, r, q, adaptive);
  } catch (const std::bad_alloc&) {
    LogFailedAllocation(0);
    KiMsgWarning(kOutOfMemory, NodeName(node));
    r->subdiv_failed = 1;
  }
  if (done) {
    // The triangles are prepared before the statistics, which read num_triangles.
    r->prep_state = kMeshSubdivided;
    PolyMeshPrepareTriangles(node);
    RecordStatistics(stats, q, *r, base_faces);
  }
  const uint64_t elapsed = WallClockMicros() - start;
  if (stats) StatAdd(stats, stats->subdivision_time, elapsed);
  // The summary is off for a mesh that AdaptiveRefine left as it was, below the error threshold.
  if (!done || !adaptive.summary) return;
  TimeString time;
  MsgInfoMask(KI_LOG_DEBUG, "[subdiv] %s: %s subdivision done - %d iterations: %u faces => %u quads - %s",
              NodeName(node), q.adaptive_error > 0 ? "adaptive" : "regular", int(adaptive.iterations),
              base_faces, r->num_polygons, time.format(elapsed, TimeString::kPadNone, 2));
}

void InstallSubdivision() { g_mesh_refiners.subdivide = SubdivideMesh; }

}  // namespace kivrel
