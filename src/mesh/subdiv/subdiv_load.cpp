/*
 * Turns a mesh record into the arrays that refinement works on. SplitFaceVaryingData gives each
 * distinct pair of position vertex and data index a vertex of its own, and its corner list and
 * key-major floats have the layout that LoadSubdivMesh takes as input. LoadSubdivMesh fixes the
 * vertex stride first, since every later copy finds its row through it, then loads floats, faces
 * and, for the base mesh, creases. A face-varying mesh gets its creases later from
 * TransferCreases, which maps its vertices back to position vertices and so needs the split's
 * vertex map.
 */
#include "mesh/subdiv/subdiv_load.h"

#include <algorithm>
#include <cstring>

#include "ki/msg.h"
#include "ki/user_params.h"
#include "mesh/subdiv/key_table.h"
#include "mesh/subdiv/user_data_floats.h"

namespace kivrel {

namespace {

// A crease pair without a sharpness array is infinitely sharp.
constexpr float kUnsetSharpness = 999999995904.0f;

// A working vector sized to `count` zeros; false, after the allocation error, when it cannot be.
template <class T>
bool FitScratch(std::vector<T>& array, uint64_t count) {
  // FitArray records a failure on a mesh, so a throwaway one takes the mark here. Callers must
  // pass the false result on themselves, as LoadVaryingChannels does by setting failed.
  SubdivMesh none;
  return FitArray(none, array, count);
}

// The number of corners is known only after the face sizes are summed, and corner_elements must
// hold at least that many entries.
bool LoadFaces(const PolyMesh& record, const uint32_t* corner_elements, SubdivMesh& mesh) {
  if (!FitArray(mesh, mesh.face_sizes, record.num_polygons)) return false;
  uint64_t corners = 0;
  for (uint32_t f = 0; f < record.num_polygons; ++f) {
    mesh.face_sizes[f] = uint16_t(record.nsides->get(f));
    corners += mesh.face_sizes[f];
  }
  if (!FitArray(mesh, mesh.face_vertices, corners)) return false;
  std::memcpy(mesh.face_vertices.data(), corner_elements, corners * sizeof(uint32_t));
  return true;
}

// Crease pairs name edges; a pair of one vertex twice names a corner, the last one winning.
void LoadCreases(const PolyMesh& record, SubdivMesh& mesh) {
  if (!record.crease_idxs) return;
  for (uint32_t c = 0; c < record.num_creases; ++c) {
    const uint32_t a = record.crease_idxs->get(2 * c), b = record.crease_idxs->get(2 * c + 1);
    // The default equals kInfiniteSharpness once 1e12 is rounded to a float, so such a crease is
    // never decremented.
    const float s = record.crease_sharpness ? record.crease_sharpness[c] : kUnsetSharpness;
    // Edges are stored smaller vertex first, the order in which the edge and crease lookups are
    // keyed.
    if (a == b)
      mesh.corner_sharpness[a] = s;
    else
      mesh.creases.push_back({std::min(a, b), std::max(a, b), s});
  }
}

bool LoadFaceData(const PolyMesh& record, SubdivMesh& mesh) {
  if (!FitArray(mesh, mesh.face_shader, record.num_polygons) ||
      !FitArray(mesh, mesh.face_origin, record.num_polygons))
    return false;
  for (uint32_t f = 0; f < record.num_polygons; ++f) {
    // Both arrays start zeroed, so a record without shader or uniform indices leaves zeros here.
    if (record.shidxs) mesh.face_shader[f] = record.shidxs[f];
    if (record.uniform_idxs) mesh.face_origin[f] = record.uniform_idxs->get(f);
  }
  return true;
}

// The varying channels after the keys; an array longer than the mesh's vertices gives its
// first vertex_count elements, a shorter one leaves zeros in the rows it lacks.
void LoadVaryingChannels(const KtNode* node, uint32_t offset, SubdivMesh& mesh) {
  std::vector<float> row;
  for (const VaryingChannel& ch : VaryingChannels(node)) {
    if (ch.floats == 0) continue;
    const uint32_t n = std::min(ch.array->nelements, mesh.vertex_count);
    // The conversion covers the whole array, so the row buffer is sized by its own element count
    // and not by n.
    if (!FitScratch(row, uint64_t(ch.array->nelements) * ch.floats)) {
      mesh.failed = 1;
      return;
    }
    UserDataToFloats(ch.array, int(ch.floats), row.data());
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(mesh.vertex(i) + offset, row.data() + uint64_t(i) * ch.floats, ch.floats * sizeof(float));
    // The offset advances in the order of VaryingChannels, the same list that LoadSubdivMesh
    // summed for the stride, so the last channel ends exactly at the end of the vertex.
    offset += ch.floats;
  }
}

}  // namespace

std::vector<VaryingChannel> VaryingChannels(const KtNode* node) {
  std::vector<VaryingChannel> out;
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry& p = node->m_user_entries[i];
    if (p.category != KI_USERDEF_VARYING || p.name.empty() || !p.value.ARRAY) continue;
    out.push_back({p.value.ARRAY, UserDataFloatCount(p.value.ARRAY)});
  }
  return out;
}

bool LoadSubdivMesh(const KtNode* node, const PolyMesh& record, const uint32_t* corner_elements,
                    const float* table, uint32_t elements, const LoadFlags& flags, SubdivMesh& mesh) {
  uint32_t extra = 0;
  if (flags.varying_user_data)
    for (const VaryingChannel& ch : VaryingChannels(node)) extra += ch.floats;
  const uint32_t own = flags.floats * flags.keys;
  mesh.node = node;
  // With 3 floats, 2 keys and one varying channel of 3 floats, own is 6 and the stride 9: key 1
  // starts at float 3 of a vertex and the channel at float 6.
  mesh.stride = own + extra;
  mesh.key_count = flags.keys;
  mesh.vertex_count = elements;
  mesh.pin_corners = flags.pin_corners;
  mesh.pin_borders = flags.pin_borders;
  mesh.linear = flags.linear;
  mesh.compute_normals = flags.compute_normals;
  // Only the keyed floats get derivatives; the varying channels behind them do not.
  mesh.deriv_components = flags.smooth_derivs ? own : 0;
  mesh.shader_count = record.num_shaders;
  mesh.has_face_shaders = record.shidxs != nullptr;
  mesh.base_face_count = record.num_polygons;
  // Refinement reads three floats past the last vertex in one wide load.
  const uint64_t floats = uint64_t(elements) * mesh.stride;
  // Reserving comes first because sizing within the capacity keeps the three spare floats
  // allocated.
  if (!ReserveArray(mesh, mesh.vertex_data, floats + 3) || !FitArray(mesh, mesh.vertex_data, floats))
    return false;
  // Turns the key-major table into one row a vertex. With 4 elements of 3 floats, element 2 of key
  // 1 is read from float (1 * 4 + 2) * 3 = 18 and written at float 3 of vertex 2.
  for (uint32_t k = 0; own != 0 && k < flags.keys; ++k)
    for (uint32_t i = 0; i < elements; ++i)
      std::memcpy(mesh.vertex(i) + k * flags.floats, table + (uint64_t(k) * elements + i) * flags.floats,
                  flags.floats * sizeof(float));
  if (flags.varying_user_data) LoadVaryingChannels(node, own, mesh);
  if (!LoadFaces(record, corner_elements, mesh)) return false;
  if (flags.base_mesh) LoadCreases(record, mesh);
  // LoadVaryingChannels returns nothing, so its failure is picked up here from the mesh.
  return LoadFaceData(record, mesh) && !mesh.failed;
}

namespace {

uint32_t CornerDataIndex(const CornerDataIndices& in, uint32_t c) {
  if (in.packed) return in.packed->get(c);
  const uint32_t source = in.mesh ? PolyMeshSourceCorner(in.mesh, c) : c;
  return KiArrayGetUIntFunc(in.array, source, __FILE__, __LINE__);
}

}  // namespace

bool SplitFaceVaryingData(const PackedIdxArray& vidxs, const CornerDataIndices& indices, const float* data,
                          uint32_t data_elements, uint32_t keys, uint32_t corner_count, uint32_t floats,
                          bool want_vertex_map, FaceVaryingSplit& out) {
  KeyTable table;
  std::vector<uint32_t> data_of_vertex;
  // Every corner may turn out to be a distinct pair, so the corner count bounds the number of
  // vertices.
  if (!table.reserve(corner_count) || !FitScratch(out.corner_vertex, corner_count) ||
      !FitScratch(data_of_vertex, corner_count) ||
      (want_vertex_map && !FitScratch(out.position_vertex, corner_count)))
    return false;
  uint32_t next = 0;
  for (uint32_t c = 0; c < corner_count; ++c) {
    // Clamping folds all bad indices into the single value data_elements, so the corners of one
    // position vertex that have bad indices share one new vertex.
    const uint32_t v = vidxs.get(c), d = std::min(CornerDataIndex(indices, c), data_elements);
    KeyTable::Slot* slot = table.insert(uint64_t(v) << 32 | d);
    if (!slot) return false;
    // Slots hold the new vertex plus one. Corners with the pairs (5,0), (5,1), (5,0) get the
    // vertices 0, 1, 0.
    if (slot->value == 0) {
      slot->value = ++next;  // 0 marks a new key
      data_of_vertex[next - 1] = d;
      if (want_vertex_map) out.position_vertex[next - 1] = v;
    }
    out.corner_vertex[c] = slot->value - 1;
  }
  out.vertex_count = next;
  if (!FitScratch(out.floats, uint64_t(keys) * next * floats)) return false;
  for (uint32_t q = 0; floats != 0 && q < keys; ++q)
    for (uint32_t k = 0; k < next; ++k) {
      const uint32_t d = data_of_vertex[k];
      if (d >= data_elements) continue;  // a bad index reads zeros
      std::memcpy(out.floats.data() + (uint64_t(q) * next + k) * floats,
                  data + (uint64_t(q) * data_elements + d) * floats, floats * sizeof(float));
    }
  if (want_vertex_map) out.position_vertex.resize(next);
  return true;
}

void TransferCreases(SubdivMesh& fv, const SubdivMesh& positions,
                     const std::vector<uint32_t>& position_vertex) {
  if (fv.halted()) return;
  if (positions.crease_lookup.vertexCount() != 0 && fv.crease_lookup.allocate(fv.vertex_count)) {
    uint32_t offset = 0;
    for (uint32_t f = 0; f < fv.faceCount(); ++f) {
      const uint32_t n = fv.face_sizes[f];
      for (uint32_t j = 0; j < n; ++j) {
        // The edge runs from the previous corner into corner j; adding n - 1 instead of
        // subtracting 1 keeps the unsigned index from wrapping at j = 0.
        const uint32_t a = fv.face_vertices[offset + (j + n - 1) % n], b = fv.face_vertices[offset + j];
        const uint32_t lo = std::min(a, b), hi = std::max(a, b);
        // An edge shared by two faces is met twice but must be recorded once. Along a seam the two
        // sides are different edges, and each gets its own record.
        if (fv.crease_lookup.find(lo, hi)) continue;
        const uint32_t pa = position_vertex[a], pb = position_vertex[b];
        const std::optional<uint32_t> i = positions.crease_lookup.find(std::min(pa, pb), std::max(pa, pb));
        if (!i) continue;
        // The size before the push is the index that the new record will have.
        fv.crease_lookup.add(lo, hi, uint32_t(fv.creases.size()));
        fv.creases.push_back({lo, hi, positions.creases[*i].sharpness});
      }
      offset += n;
    }
  }
  if (positions.corner_sharpness.empty()) return;
  for (uint32_t k = 0; k < fv.vertex_count; ++k) {
    // Every vertex split from a sharp position vertex inherits its sharpness.
    const auto it = positions.corner_sharpness.find(position_vertex[k]);
    if (it != positions.corner_sharpness.end()) fv.corner_sharpness[k] = it->second;
  }
}

}  // namespace kivrel
