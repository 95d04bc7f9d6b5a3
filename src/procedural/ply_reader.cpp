// The PLY reader: one "polymesh" for the whole file, from the "x", "y", "z" and "nx", "ny",
// "nz" properties of the "vertex" element and the "vertex_indices" lists of the "face"
// element. Reads the ascii and both binary encodings with every scalar type under either of
// its names; other elements and properties are read past.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "procedural/mesh_file_nodes.h"
#include "procedural/mesh_files.h"

namespace kivrel {
namespace {

// What stops a read; its text follows the reader's error message.
struct PlyError {
  // Thrown by value from the parsing code and caught in ReadPlyFile, which prints it after the
  // path.
  std::string text;
};

// Set by the header's format line and consulted by value() for each number that is read.
enum class Encoding : uint8_t { kAscii, kLittleEndian, kBigEndian };
// The order matters: ScalarBytes uses the enumerator as an index into kScalars, so the two must be
// changed together. kNone has no row there and serves as "unknown type" or "not a list".
enum class Scalar : uint8_t { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kFloat32, kFloat64, kNone };

struct ScalarName {
  const char* name;
  const char* sized_name;
  Scalar type;
  uint8_t bytes;
};
// Rows stand in the order of the Scalar enumerators. A row out of place would give a type the
// wrong size, and every binary value after it would be read from the wrong offset.
constexpr ScalarName kScalars[] = {
    {"char", "int8", Scalar::kInt8, 1},        {"uchar", "uint8", Scalar::kUInt8, 1},
    {"short", "int16", Scalar::kInt16, 2},     {"ushort", "uint16", Scalar::kUInt16, 2},
    {"int", "int32", Scalar::kInt32, 4},       {"uint", "uint32", Scalar::kUInt32, 4},
    {"float", "float32", Scalar::kFloat32, 4}, {"double", "float64", Scalar::kFloat64, 8},
};

// Matches the exact spelling, case included; an unknown name gives kNone, which readProperty turns
// into an error.
Scalar ScalarFromName(std::string_view name) {
  for (const ScalarName& s : kScalars)
    if (name == s.name || name == s.sized_name) return s.type;
  return Scalar::kNone;
}
// Must not be given kNone, whose index lies past the table. readProperty refuses such types, so
// stored properties keep to this.
uint8_t ScalarBytes(Scalar type) { return kScalars[uint8_t(type)].bytes; }

// What the reader does with a property's values.
enum class Role : uint8_t { kSkip, kPosition, kNormal, kFaceCorners };

struct PlyProperty {
  std::string name;
  Scalar type = Scalar::kNone;        // of the value, or of a list's items
  Scalar count_type = Scalar::kNone;  // of a list's length; kNone for a single value
  Role role = Role::kSkip;
  // Axis 0, 1 or 2 for x, y or z; read only when the role is kPosition or kNormal.
  uint8_t component = 0;
};

struct PlyElement {
  std::string name;
  uint64_t count = 0;
  // In header order, which is also the order of the values within each instance in the data.
  std::vector<PlyProperty> properties;
  bool positions = false;  // each instance adds a vertex
  bool normals = false;    // and a normal
};

// A vertex number that no vertex can have.
constexpr uint32_t kBadIndex = 0xFFFFFFFFu;

// Faces are stored flat: face_sizes cuts vertex_indices into consecutive runs. Sizes {3, 4} mean
// that entries 0 to 2 are the first face and 3 to 6 the second, so the sizes must add up to the
// length of vertex_indices.
struct PlyReadState {
  std::vector<KtPoint> vertices;
  std::vector<KtVector> normals;
  std::vector<uint32_t> vertex_indices;
  std::vector<uint32_t> face_sizes;
  // Borrowed from the caller of ReadPlyMesh; it has to outlive the state.
  const char* file_name = nullptr;
};

// The file through a buffer: header lines, then ascii words or binary values.
class PlyInput {
 public:
  // Borrows the file and does not close it; ReadPlyFile does that. The buffer takes 65536 bytes at
  // a time.
  explicit PlyInput(FILE* file) : file_(file), buffer_(1 << 16) {}

  // The next byte, or -1 at the end.
  int get() {
    if (pos_ == end_ && !fill()) return -1;
    // The cast keeps a byte of 0xFF at 255; as a signed char it would come out as -1 and look like
    // the end of the file.
    return static_cast<unsigned char>(buffer_[pos_++]);
  }

  void read(void* out, size_t n) {
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == end_ && !fill()) throw PlyError{"Unexpected end of file"};
      // A value may straddle two buffers. With 3 bytes left and an 8-byte double wanted, the first
      // pass copies 3, fill() refills, and the second copies the other 5.
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(to, buffer_.data() + pos_, k);
      pos_ += k;
      to += k;
      n -= k;
    }
  }

  // A header line without its end.
  std::string_view line() {
    // The view returned points into text_, which word() shares, so it holds only until the next
    // call of either. Whoever keeps a name must copy it.
    text_.clear();
    for (int c = get(); c != '\n'; c = get()) {
      if (c < 0) throw PlyError{"Unexpected end of file"};
      // Bounds the memory spent on a file that has no newline where the header should be.
      if (text_.size() >= kLongestLine) throw PlyError{"Header line too long"};
      text_.push_back(char(c));
    }
    // Accepts headers with CRLF line ends; without this "end_header\r" would match no keyword.
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    return text_;
  }

  // The next word of ascii data.
  std::string_view word() {
    // Newlines count as plain blanks, so ascii values may be spread over lines in any way. The
    // blank that ends the word is consumed with it.
    text_.clear();
    int c = get();
    while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = get();
    for (; c >= 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n'; c = get()) {
      if (text_.size() >= kLongestLine) throw PlyError{"Value too long"};
      text_.push_back(char(c));
    }
    // Only reached empty when the data ran out before a word began; a last word that ends with the
    // file, without a newline, is still returned.
    if (text_.empty()) throw PlyError{"Unexpected end of file"};
    return text_;
  }

 private:
  static constexpr size_t kLongestLine = 4096;

  bool fill() {
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    pos_ = 0;
    // A zero count means either the end or a read error; only the error throws here, while the end
    // is left to the caller to judge.
    if (end_ == 0 && std::ferror(file_)) throw PlyError{std::strerror(errno)};
    return end_ > 0;
  }

  FILE* file_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  std::string text_;
};

// Splits at runs of spaces and tabs, so "element  vertex 8" gives three words. They are views into
// the line and share its lifetime.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

class PlyFile {
 public:
  explicit PlyFile(FILE* file) : in_(file) {}

  void readHeader();
  void readData(PlyReadState& state);

 private:
  void readFormat(const std::vector<std::string_view>& w);
  void readElement(const std::vector<std::string_view>& w);
  void readProperty(const std::vector<std::string_view>& w);
  void assignRoles(PlyElement& e);
  double value(Scalar type);
  void readInstance(const PlyElement& e, PlyReadState& state);

  PlyInput in_;
  Encoding encoding_ = Encoding::kAscii;
  bool has_format_ = false;
  std::vector<PlyElement> elements_;
};

void PlyFile::readHeader() {
  for (const char c : {'p', 'l', 'y'})
    if (in_.get() != c) throw PlyError{"Wrong magic number. Expected 'ply'"};
  // The rest of the first line must be empty, so "plyx" is refused while "ply\r\n" passes, line()
  // having removed the carriage return.
  if (!in_.line().empty()) throw PlyError{"Wrong magic number. Expected 'ply'"};
  for (;;) {
    const std::string_view line = in_.line();
    const std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    // line() has already consumed the newline, so the next byte in the buffer is the first byte of
    // the data. This is why header and data must go through the same PlyInput.
    if (w[0] == "end_header") break;
    if (w[0] == "format")
      readFormat(w);
    else if (w[0] == "element")
      readElement(w);
    else if (w[0] == "property")
      readProperty(w);
    else if (w[0] != "comment" && w[0] != "obj_info")
      throw PlyError{"Invalid header line '" + std::string(line) + "'"};
  }
  if (!has_format_) throw PlyError{"Missing format line"};
  // Roles wait for the whole header, since whether a "y" counts depends on an "x" that may be
  // declared after it.
  for (PlyElement& e : elements_) assignRoles(e);
}

void PlyFile::readFormat(const std::vector<std::string_view>& w) {
  // Words after the encoding are not examined.
  if (w.size() < 2) throw PlyError{"Invalid format line"};
  if (w[1] == "ascii")
    encoding_ = Encoding::kAscii;
  else if (w[1] == "binary_little_endian")
    encoding_ = Encoding::kLittleEndian;
  else if (w[1] == "binary_big_endian")
    encoding_ = Encoding::kBigEndian;
  else
    throw PlyError{"Unknown format '" + std::string(w[1]) + "'"};
  has_format_ = true;
}

void PlyFile::readElement(const std::vector<std::string_view>& w) {
  PlyElement e;
  // The conditional supplies a failed result when there are not three words, so the test below
  // stops at its first half and never touches w[2]. The count must use up its whole word: "8"
  // passes, "8x" and "-8" do not.
  const auto r = w.size() == 3 ? std::from_chars(w[2].data(), w[2].data() + w[2].size(), e.count)
                               : std::from_chars_result{nullptr, std::errc::invalid_argument};
  if (r.ec != std::errc() || r.ptr != w[2].data() + w[2].size()) throw PlyError{"Invalid element line"};
  e.name = w[1];
  elements_.push_back(std::move(e));
}

void PlyFile::readProperty(const std::vector<std::string_view>& w) {
  if (elements_.empty()) throw PlyError{"Property before any element"};
  PlyProperty p;
  // A list has five words, as in "property list uchar int vertex_indices", and a single value
  // three, as in "property float x". For a list w[2] is the type of the length and w[3] that of
  // the items.
  const bool list = w.size() == 5 && w[1] == "list";
  if (!list && w.size() != 3) throw PlyError{"Invalid property line"};
  p.type = ScalarFromName(list ? w[3] : w[1]);
  if (list) p.count_type = ScalarFromName(w[2]);
  if (p.type == Scalar::kNone || (list && p.count_type == Scalar::kNone))
    throw PlyError{"Unknown property type in '" + std::string(w[1]) + "'"};
  p.name = w.back();
  // A property belongs to the element declared last.
  elements_.back().properties.push_back(std::move(p));
}

// Positions come from "x", normals from "nx": a "y" or "nz" without them is read past.
void PlyFile::assignRoles(PlyElement& e) {
  auto scalar = [&](const char* name) {
    // Lists do not count: a list named "x" gives no positions.
    return std::any_of(e.properties.begin(), e.properties.end(),
                       [&](const PlyProperty& p) { return p.name == name && p.count_type == Scalar::kNone; });
  };
  if (e.name == "vertex") {
    e.positions = scalar("x");
    e.normals = scalar("nx");
  }
  static constexpr const char* kPosition[] = {"x", "y", "z"};
  static constexpr const char* kNormal[] = {"nx", "ny", "nz"};
  for (PlyProperty& p : e.properties) {
    // Only single values can be coordinates and only lists can be face corners; what matches
    // neither keeps kSkip, and its values are still read so that the next property starts at the
    // right place.
    const bool single = p.count_type == Scalar::kNone;
    for (uint8_t c = 0; c < 3 && single; ++c) {
      if (e.positions && p.name == kPosition[c]) p.role = Role::kPosition, p.component = c;
      if (e.normals && p.name == kNormal[c]) p.role = Role::kNormal, p.component = c;
    }
    if (e.name == "face" && !single && p.name == "vertex_indices") p.role = Role::kFaceCorners;
  }
}

template <class T>
double Decode(const unsigned char* b) {
  T v;
  // Copying the bytes avoids reading through a misaligned or wrongly typed pointer.
  std::memcpy(&v, b, sizeof v);
  return double(v);
}

// Everything passes through double, which holds each 32-bit integer exactly, so vertex numbers
// lose nothing on the way.
double PlyFile::value(Scalar type) {
  if (encoding_ == Encoding::kAscii) {
    // The declared type is not consulted for ascii: "3.0" is accepted even where an int was
    // announced.
    std::string_view w = in_.word();
    // std::from_chars does not accept a leading plus sign.
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    double v = 0;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    // The number must fill the word, so "1.5abc" is an error rather than 1.5.
    if (r.ec != std::errc() || r.ptr != w.data() + w.size())
      throw PlyError{"Invalid number '" + std::string(w) + "'"};
    return v;
  }
  unsigned char b[8];
  const size_t n = std::min(size_t(ScalarBytes(type)), sizeof b);
  in_.read(b, n);
  // Leaves the bytes least significant first, as Decode needs them on a little-endian machine. The
  // big-endian uint16 01 02 becomes 02 01 and decodes to 258.
  if (encoding_ == Encoding::kBigEndian) std::reverse(b, b + n);
  switch (type) {
    case Scalar::kInt8:
      return Decode<int8_t>(b);
    case Scalar::kUInt8:
      return Decode<uint8_t>(b);
    case Scalar::kInt16:
      return Decode<int16_t>(b);
    case Scalar::kUInt16:
      return Decode<uint16_t>(b);
    case Scalar::kInt32:
      return Decode<int32_t>(b);
    case Scalar::kUInt32:
      return Decode<uint32_t>(b);
    case Scalar::kFloat32:
      return Decode<float>(b);
    default:
      return Decode<double>(b);
  }
}

float& Component(KtVector& v, uint8_t c) { return c == 0 ? v.x : c == 1 ? v.y : v.z; }

// Vertex numbers truncate to integers; those below 0 or past 32 bits can name no vertex.
uint32_t CornerIndex(double v) { return v >= 0 && v < double(kBadIndex) ? uint32_t(v) : kBadIndex; }

void PlyFile::readInstance(const PlyElement& e, PlyReadState& state) {
  // Appended before any value is read, because the loop writes through back(). A coordinate the
  // file does not declare stays 0, as z does for a vertex with only "x" and "y".
  if (e.positions) state.vertices.push_back({0, 0, 0});
  if (e.normals) state.normals.push_back({0, 0, 0});
  for (const PlyProperty& p : e.properties) {
    if (p.count_type == Scalar::kNone) {
      const double v = value(p.type);
      if (p.role == Role::kPosition) Component(state.vertices.back(), p.component) = float(v);
      if (p.role == Role::kNormal) Component(state.normals.back(), p.component) = float(v);
      continue;
    }
    const double length = value(p.count_type);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The upper bound is 2 to the 32nd, which keeps the conversion below defined.
    if (!(length >= 0 && length < 4294967296.0)) throw PlyError{"Invalid list length"};
    const uint32_t n = uint32_t(length);
    // Recorded even for a list of length 0, which makes a face without corners.
    if (p.role == Role::kFaceCorners) state.face_sizes.push_back(n);
    for (uint32_t i = 0; i < n; ++i) {
      const double v = value(p.type);
      if (p.role == Role::kFaceCorners) state.vertex_indices.push_back(CornerIndex(v));
    }
  }
}

void PlyFile::readData(PlyReadState& state) {
  for (const PlyElement& e : elements_) {
    // Such an element occupies no data, so its count, however large, need not be looped over. With
    // at least one property each instance consumes input, and a count beyond the data ends in the
    // end-of-file error.
    if (e.properties.empty()) continue;
    for (uint64_t i = 0; i < e.count; ++i) readInstance(e, state);
  }
}

// Faces with a vertex number past the vertices are dropped; the count of them, logged.
void DropBadFaces(PlyReadState& s) {
  // Bad corners hold kBadIndex, which fails the comparison below because ReadPlyFile has limited
  // the vertex count.
  const uint64_t vertex_count = s.vertices.size();
  // Compacts in place: `in` is the start of the face being looked at, `out` the end of what is
  // kept. With 4 vertices, sizes {3, 3, 4} and a 9 in the second face, the third face moves from
  // entry 6 to entry 3, leaving sizes {3, 4} and 7 indices.
  size_t in = 0, out = 0, faces = 0, dropped = 0;
  for (uint32_t size : s.face_sizes) {
    const bool good = std::all_of(s.vertex_indices.begin() + in, s.vertex_indices.begin() + in + size,
                                  [&](uint32_t i) { return i < vertex_count; });
    if (good) {
      // `out` never passes `in`, so copying forwards is correct even when the two ranges overlap.
      std::copy(s.vertex_indices.begin() + in, s.vertex_indices.begin() + in + size,
                s.vertex_indices.begin() + out);
      // `faces` never passes the face being visited, so no size still to be read is overwritten.
      s.face_sizes[faces++] = size;
      out += size;
    } else {
      ++dropped;
    }
    in += size;
  }
  s.vertex_indices.resize(out);
  s.face_sizes.resize(faces);
  if (dropped)
    KiMsgWarning("[ply] %s: dropped %d face%s with vertex indices out of range", s.file_name, int(dropped),
                 dropped == 1 ? "" : "s");
}

// Smoothing is on for every mesh: a mesh with it off drops its normals.
void EmitPlyNode(const PlyReadState& s, std::vector<KtNode*>& created) {
  KtNode* node = CreateMeshNode();
  SetMeshName(node, MeshFileBaseName(s.file_name));
  SetMeshArray(node, ks::vlist, KI_TYPE_POINT, s.vertices.size(), s.vertices.data());
  SetMeshArray(node, ks::vidxs, KI_TYPE_UINT, s.vertex_indices.size(), s.vertex_indices.data());
  // Normals are stored one per vertex, so the corners' vertex numbers serve as normal indices as
  // well. This must run after DropBadFaces, so that both index lists agree with the face sizes.
  if (!s.normals.empty()) {
    SetMeshArray(node, ks::nlist, KI_TYPE_VECTOR, s.normals.size(), s.normals.data());
    SetMeshArray(node, ks::nidxs, KI_TYPE_UINT, s.vertex_indices.size(), s.vertex_indices.data());
  }
  SetMeshArray(node, ks::nsides, KI_TYPE_UINT, s.face_sizes.size(), s.face_sizes.data());
  SetMeshBool(node, ks::smoothing, true);
  created.push_back(node);
}

void ReportPlyError(const char* path, const std::string& text) {
  KiMsgError("[ply] error while reading PLY file %s: %s", path, text.c_str());
}

// Reads the whole file into the state; false after the error message.
bool ReadPlyFile(const char* path, PlyReadState& state) {
  // Binary mode, or some platforms would translate line ends inside the binary data.
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    ReportPlyError(path, "Unable to open file");
    return false;
  }
  bool ok = true;
  try {
    // Built inside the try, since allocating its buffer can already fail.
    PlyFile ply(file);
    ply.readHeader();
    ply.readData(state);
    // Keeps kBadIndex free: with fewer than 4294967295 vertices, no vertex has that number.
    if (state.vertices.size() >= kBadIndex) throw PlyError{"Too many vertices"};
  } catch (const PlyError& e) {
    ReportPlyError(path, e.text);
    ok = false;
  } catch (const std::bad_alloc&) {
    ReportPlyError(path, "Out of memory");
    ok = false;
  }
  // Both kinds of failure caught above also come through here, so the file is closed after them.
  std::fclose(file);
  return ok;
}

}  // namespace

bool ReadPlyMesh(const char* path, std::vector<KtNode*>& created) {
  if (!MeshFileNameUsable("[ply]", path)) return false;
  ReadTimer timer;
  PlyReadState state;
  state.file_name = path;
  // On failure the partly filled state is discarded and `created` is left as it was.
  if (!ReadPlyFile(path, state)) return false;
  // Must come before the node is made, which hands over the indices as they stand.
  DropBadFaces(state);
  EmitPlyNode(state, created);
  // Taken after the drop, so the report counts only the faces kept.
  const long vertices = long(state.vertices.size()), normals = long(state.normals.size()),
             faces = long(state.face_sizes.size());
  if (KiRendering())
    LogMeshFileReport("[ply] %s: read %ld vertices, %ld normals, %ld faces in %s", path, vertices, normals,
                      faces, timer.elapsed());
  else
    LogMeshFileReport("[ply] read %ld vertices, %ld normals, %ld faces in %s", vertices, normals, faces,
                      timer.elapsed());
  return true;
}

}  // namespace kivrel
