// The OBJ reader: one "polymesh" for each object or group of a file read through zlib's gzip
// interface, so plain and compressed files read alike. Vertex, normal and uv numbers are
// global to the file; each mesh keeps only the range of them that its faces use.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "procedural/mesh_file_nodes.h"
#include "procedural/mesh_files.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// A face that no "usemtl" reached.
constexpr uint16_t kNoShader = 0xFFFF;
// A mesh keeps its faces' shader numbers in bytes, and one number stays free for the default
// shader of the faces without one.
constexpr size_t kMaxMeshShaders = 255;

// The faces of the mesh being read.
struct ObjMesh {
  std::vector<uint32_t> vertex_indices;
  std::vector<uint32_t> normal_indices;
  std::vector<uint32_t> uv_indices;
  std::vector<uint32_t> face_sizes;
  std::vector<uint16_t> face_shaders;  // a position in `shaders`, or kNoShader
  std::vector<KtNode*> shaders;        // distinct, in order of first use
  bool warned_shaders = false;

  void clear() {
    vertex_indices.clear();
    normal_indices.clear();
    uv_indices.clear();
    face_sizes.clear();
    face_shaders.clear();
    shaders.clear();
    warned_shaders = false;
  }
};

struct ObjReadState {
  ObjReadState(const char* file, std::vector<KtNode*>& list) : path(file), created(list) {}

  const char* path;
  std::vector<KtNode*>& created;
  std::vector<KtPoint> vertices;
  std::vector<KtVector> normals;
  std::vector<KtPoint2> uvs;
  KtNode* shader = nullptr;  // of the last "usemtl" that named a node
  uint16_t shader_slot = 0;  // its position in the mesh's table, once known
  bool shader_slot_known = false;
  std::string name;
  bool smoothing = true;
  ObjMesh mesh;
  uint64_t faces = 0;
  uint32_t meshes = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// The next blank-delimited token of `s`, which moves past it; empty at the end.
std::string_view NextToken(std::string_view& s) {
  s = SkipSpace(s);
  size_t i = 0;
  while (i < s.size() && !IsSpace(s[i])) ++i;
  const std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

std::string_view WithoutPlus(std::string_view s) { return !s.empty() && s[0] == '+' ? s.substr(1) : s; }

// Up to n numbers; those missing or unreadable, and all after them, are 0.
void ReadFloats(std::string_view s, float* out, int n) {
  std::fill(out, out + n, 0.0f);
  for (int i = 0; i < n; ++i) {
    const std::string_view token = WithoutPlus(NextToken(s));
    float value;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || r.ec != std::errc()) return;
    out[i] = value;
  }
}

// A corner's number as a position in a list that holds `count` elements so far: n counts from
// 1 at the start of the file, -n back from the last element read. Zero, an unreadable text and
// an element not read yet give false.
bool ResolveIndex(std::string_view text, size_t count, uint32_t* out) {
  text = WithoutPlus(text);
  int64_t i = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), i);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || i == 0) return false;
  const int64_t index = i > 0 ? i - 1 : int64_t(count) + i;
  if (index < 0 || uint64_t(index) >= count || index > int64_t(UINT32_MAX)) return false;
  *out = uint32_t(index);
  return true;
}

// One corner: v, v/t, v//n or v/t/n.
bool ReadCorner(ObjReadState& s, std::string_view token) {
  std::string_view v = token, t, n;
  const size_t a = token.find('/');
  if (a != std::string_view::npos) {
    v = token.substr(0, a);
    t = token.substr(a + 1);
    const size_t b = t.find('/');
    if (b != std::string_view::npos) {
      n = t.substr(b + 1);
      t = t.substr(0, b);
    }
  }
  ObjMesh& m = s.mesh;
  uint32_t i;
  if (!ResolveIndex(v, s.vertices.size(), &i)) return false;
  m.vertex_indices.push_back(i);
  if (!t.empty()) {
    if (!ResolveIndex(t, s.uvs.size(), &i)) return false;
    m.uv_indices.push_back(i);
  }
  if (!n.empty()) {
    if (!ResolveIndex(n, s.normals.size(), &i)) return false;
    m.normal_indices.push_back(i);
  }
  return true;
}

// The face's place in the mesh's table of shaders, which the current shader joins on its first
// face in the mesh.
uint16_t FaceShader(ObjReadState& s) {
  if (!s.shader) return kNoShader;
  if (s.shader_slot_known) return s.shader_slot;
  ObjMesh& m = s.mesh;
  const auto it = std::find(m.shaders.begin(), m.shaders.end(), s.shader);
  if (it == m.shaders.end() && m.shaders.size() >= kMaxMeshShaders) {
    if (!m.warned_shaders)
      KiMsgWarning(
          "[obj] %s: more than %d shaders in one mesh -- the faces of the others get the default shader",
          s.path, int(kMaxMeshShaders));
    m.warned_shaders = true;
    return kNoShader;
  }
  if (it == m.shaders.end()) m.shaders.push_back(s.shader);
  s.shader_slot = uint16_t(std::find(m.shaders.begin(), m.shaders.end(), s.shader) - m.shaders.begin());
  s.shader_slot_known = true;
  return s.shader_slot;
}

// A face with a number that refers to nothing is dropped whole.
void ReadFace(ObjReadState& s, std::string_view rest) {
  ObjMesh& m = s.mesh;
  const size_t nv = m.vertex_indices.size(), nn = m.normal_indices.size(), nt = m.uv_indices.size();
  uint32_t corners = 0;
  for (std::string_view token = NextToken(rest); !token.empty(); token = NextToken(rest), ++corners) {
    if (ReadCorner(s, token)) continue;
    m.vertex_indices.resize(nv);
    m.normal_indices.resize(nn);
    m.uv_indices.resize(nt);
    return;
  }
  if (corners == 0) return;
  m.face_sizes.push_back(corners);
  m.face_shaders.push_back(FaceShader(s));
  ++s.faces;
}

// A list parameter holding the range of `values` that `indices` use, and the indices rebased
// to that range.
template <class T>
void SetRebasedList(KtNode* node, const KtString& list, const KtString& idxs, uint8_t type,
                    const std::vector<T>& values, std::vector<uint32_t>& indices) {
  const auto [lo, hi] = std::minmax_element(indices.begin(), indices.end());
  const uint32_t first = *lo, last = *hi;
  for (uint32_t& i : indices) i -= first;
  SetMeshArray(node, list, type, size_t(last - first) + 1, values.data() + first);
  SetMeshArray(node, idxs, KI_TYPE_UINT, indices.size(), indices.data());
}

// Normals or uvs on only some corners cannot be used: the mesh takes none of them.
bool OnEveryCorner(const ObjReadState& s, const std::vector<uint32_t>& indices, const char* what) {
  if (indices.empty()) return false;
  if (indices.size() == s.mesh.vertex_indices.size()) return true;
  KiMsgWarning("[obj] %s: mesh %s has %s indices on only some corners -- ignoring its %ss", s.path,
               s.name.c_str(), what, what);
  return false;
}

// One shader for the whole mesh, or a table and a byte a face. Faces that no "usemtl" reached
// take the default shader; a mesh without any keeps its "shader" as it is.
void SetShaders(KtNode* node, const ObjMesh& m) {
  if (m.shaders.empty()) return;
  std::vector<KtNode*> table = m.shaders;
  size_t fallback = table.size();
  if (std::find(m.face_shaders.begin(), m.face_shaders.end(), kNoShader) != m.face_shaders.end()) {
    Universe* u = ActiveUniverse();
    KtNode* def = u ? u->default_shader : nullptr;
    fallback = size_t(std::find(table.begin(), table.end(), def) - table.begin());
    if (fallback == table.size()) table.push_back(def);
  }
  if (table.size() == 1) {
    SetMeshShader(node, table[0]);
    return;
  }
  std::vector<uint8_t> bytes(m.face_shaders.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(m.face_shaders[i] == kNoShader ? fallback : m.face_shaders[i]);
  SetMeshArray(node, ks::shader, KI_TYPE_NODE, table.size(), table.data());
  SetMeshArray(node, ks::shidxs, KI_TYPE_BYTE, bytes.size(), bytes.data());
}

void EmitMeshNode(ObjReadState& s) {
  ObjMesh& m = s.mesh;
  KtNode* node = CreateMeshNode();
  if (s.name.empty()) s.name = MeshFileBaseName(s.path);
  SetMeshName(node, s.name);
  SetRebasedList(node, ks::vlist, ks::vidxs, KI_TYPE_POINT, s.vertices, m.vertex_indices);
  if (OnEveryCorner(s, m.normal_indices, "normal"))
    SetRebasedList(node, ks::nlist, ks::nidxs, KI_TYPE_VECTOR, s.normals, m.normal_indices);
  if (OnEveryCorner(s, m.uv_indices, "uv"))
    SetRebasedList(node, ks::uvlist, ks::uvidxs, KI_TYPE_POINT2, s.uvs, m.uv_indices);
  SetMeshArray(node, ks::nsides, KI_TYPE_UINT, m.face_sizes.size(), m.face_sizes.data());
  SetMeshBool(node, ks::smoothing, s.smoothing);
  SetShaders(node, m);
  s.created.push_back(node);
}

// Emits the mesh read so far, if it has faces, and starts the next one under `name`.
void EndMesh(ObjReadState& s, std::string_view name) {
  if (!s.mesh.vertex_indices.empty()) {
    EmitMeshNode(s);
    ++s.meshes;
  }
  s.mesh.clear();
  s.shader_slot_known = false;
  s.name = name;
}

void UseShader(ObjReadState& s, std::string_view name) {
  if (name.empty()) return;
  KtNode* node = KiNodeLookUpByNameKtString(InternString(name));
  if (!node) return;  // the faces keep the shader they had
  s.shader = node;
  s.shader_slot_known = false;
}

void ReadLine(ObjReadState& s, std::string_view line) {
  std::string_view rest = line;
  const std::string_view key = NextToken(rest);
  if (key.empty() || key[0] == '#') return;
  float f[3];
  if (key == "v") {
    ReadFloats(rest, f, 3);
    s.vertices.push_back({f[0], f[1], f[2]});
  } else if (key == "vn") {
    ReadFloats(rest, f, 3);
    s.normals.push_back({f[0], f[1], f[2]});
  } else if (key == "vt") {
    ReadFloats(rest, f, 2);
    s.uvs.push_back({f[0], f[1]});
  } else if (key == "f") {
    ReadFace(s, rest);
  } else if (key == "o" || key == "g") {
    EndMesh(s, NextToken(rest));
  } else if (key == "s") {
    const std::string_view value = NextToken(rest);
    if (!value.empty()) s.smoothing = !(value == "0" || value == "off");
  } else if (key == "usemtl") {
    UseShader(s, NextToken(rest));
  }
}

// Whole lines of a gzip-interface file without their line ends, however long.
class GzLines {
 public:
  explicit GzLines(gzFile file) : file_(file), buffer_(1 << 18) {}

  // False at the end of the file or after a read error.
  bool next(std::string_view* line) {
    long_.clear();
    for (;;) {
      if (pos_ == end_ && !fill()) {
        if (long_.empty()) return false;
        *line = WithoutLineEnd(long_);
        return true;
      }
      const char* start = buffer_.data() + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (!newline) {
        long_.append(start, end_ - pos_);
        pos_ = end_;
        continue;
      }
      const std::string_view piece(start, size_t(newline - start));
      pos_ += piece.size() + 1;
      if (long_.empty()) {
        *line = WithoutLineEnd(piece);
      } else {
        long_.append(piece);
        *line = WithoutLineEnd(long_);
      }
      return true;
    }
  }

  bool failed() const { return failed_; }

 private:
  static std::string_view WithoutLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  }

  bool fill() {
    if (done_) return false;
    const int n = gzread(file_, buffer_.data(), unsigned(buffer_.size()));
    if (n > 0) {
      pos_ = 0;
      end_ = size_t(n);
      return true;
    }
    // A compressed stream cut short reads as its end, with the error kept on the file.
    int error = Z_OK;
    gzerror(file_, &error);
    failed_ = n < 0 || (error != Z_OK && error != Z_STREAM_END);
    done_ = true;
    return false;
  }

  gzFile file_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  std::string long_;
  bool done_ = false, failed_ = false;
};

void ReportReadError(const char* path, gzFile file) {
  int error = Z_OK;
  const char* text = gzerror(file, &error);
  KiMsgError("[obj] error while reading OBJ file %s: %s", path,
             error == Z_ERRNO ? std::strerror(errno)
             : text && *text  ? text
                              : "read error");
}

}  // namespace

bool ReadObjMeshes(const char* path, std::vector<KtNode*>& created) {
  if (!MeshFileNameUsable("[obj]", path)) return false;
  ReadTimer timer;
  gzFile file = gzopen(path, "rb");
  if (!file) {
    KiMsgError("[obj] could not open OBJ file %s", path);
    return false;
  }
  gzbuffer(file, 1 << 17);
  const size_t first = created.size();
  ObjReadState s(path, created);
  GzLines lines(file);
  for (std::string_view line; lines.next(&line);) ReadLine(s, line);
  if (lines.failed()) {
    ReportReadError(path, file);
    gzclose(file);
    DiscardMeshNodes(created, first);
    return false;
  }
  EndMesh(s, {});
  const long long bytes = gztell(file);
  if (gzclose(file) != Z_OK) {
    KiMsgError("[obj] error while reading OBJ file %s: %s", path, "could not close the file");
    DiscardMeshNodes(created, first);
    return false;
  }
  LogMeshFileReport("[obj] read %lld bytes in %s, %d face%s over %d mesh%s", bytes, timer.elapsed(),
                    int(s.faces), s.faces < 2 ? "" : "s", int(s.meshes), s.meshes < 2 ? "" : "es");
  return true;
}

}  // namespace kivrel
