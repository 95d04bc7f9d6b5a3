// Scratch files for the scene reader's tests: a private directory, plain and gzip files, and
// a large text of points that spans many read buffers.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ksf/reader.h"

namespace kivrel::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ksf_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& dir() const { return path_; }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  std::string writeGzip(const std::string& name, const std::string& bytes) const {
    gzFile file = gzopen(path(name).c_str(), "wb3");
    gzwrite(file, bytes.data(), unsigned(bytes.size()));
    gzclose(file);
    return path(name);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

 private:
  std::string path_;
};

// One point a line, numbers in several forms, about 25 MB for a million points.
inline std::string PointText(int points) {
  std::string text;
  text.reserve(size_t(points) * 28);
  char line[64];
  for (int i = 0; i < points; ++i) {
    const int n = std::snprintf(line, sizeof line, "%.2f -%d %de-3\n", i * 0.25, i, i % 977);
    text.append(line, size_t(n));
  }
  return text;
}

inline std::string WithCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The bytes of a file; a gzip file (by its magic number) is uncompressed.
inline std::string ReadText(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");  // reads plain files as they are
  std::string text;
  if (!file) return text;
  char block[1 << 16];
  for (int n; (n = gzread(file, block, sizeof block)) > 0;) text.append(block, size_t(n));
  gzclose(file);
  return text;
}

// The text without its "###" lines, which hold the time of writing.
inline std::string WithoutHeader(const std::string& text) {
  std::string out;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(begin, 3, "###") != 0) out.append(text, begin, end - begin);
    begin = end;
  }
  return out;
}

inline bool IsNumberChar(int c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-'; }

// Reads everything, numbers through the run scanner and all else one character at a time, so
// both paths cross buffer boundaries.
inline std::string ReadAll(KsfReader& reader) {
  std::string out;
  for (int c; (c = reader.peek()) != KsfReader::kEnd;) {
    if (IsNumberChar(c))
      reader.takeWhile(IsNumberChar, &out);
    else
      out.push_back(char(reader.get()));
  }
  return out;
}

}  // namespace kivrel::testing
