// Turns a text release of the spectral sky model's tables into a C++ source that the library
// compiles in. A table is its name followed by its numbers; comments (//, /* */ and # lines),
// punctuation and array sizes in brackets are skipped, so that a plain listing and a C source
// of the tables both serve. Every table of every band must be present with its exact length.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kBands = 11;

struct Family {
  const char* prefix;  // published table name before the band's wavelength
  const char* field;   // member of the generated tables
  size_t length;       // values per band
};

constexpr Family kFamilies[] = {
    {"dataset", "config", 1080},
    {"datasetRad", "radiance", 120},
    {"solarDataset", "solar", 1800},
    {"limbDarkeningDataset", "limb", 6},
};

using Tables = std::map<std::string, std::vector<double>>;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsNumberStart(const char* p) {
  if (*p == '-' || *p == '+') ++p;
  if (*p == '.') ++p;
  return *p >= '0' && *p <= '9';
}

bool Wanted(const std::string& name) {
  for (const Family& f : kFamilies)
    for (int k = 0; k < kBands; ++k)
      if (name == f.prefix + std::to_string(320 + 40 * k)) return true;
  return false;
}

// Skips a comment or bracketed size at p; returns where scanning resumes, or p when there is none.
const char* SkipIgnored(const char* p) {
  if (p[0] == '/' && p[1] == '/') return p + std::strcspn(p, "\n");
  if (p[0] == '#') return p + std::strcspn(p, "\n");
  if (p[0] == '/' && p[1] == '*') {
    const char* end = std::strstr(p + 2, "*/");
    return end ? end + 2 : p + std::strlen(p);
  }
  if (p[0] == '[') {
    const char* end = std::strchr(p, ']');
    return end ? end + 1 : p + std::strlen(p);
  }
  return p;
}

// A wanted name followed by numbers opens a table; any other name closes it, and a wanted
// name with no numbers after it (a reference to the table) leaves nothing behind. Numbers
// after a second occurrence of a table's name are an error.
bool Parse(const std::string& text, Tables* tables, std::string* error) {
  std::string current;
  bool reopened = false;
  const char* p = text.c_str();
  while (*p) {
    if (const char* q = SkipIgnored(p); q != p) {
      p = q;
    } else if (IsNameStart(*p)) {
      const char* start = p;
      while (IsNameChar(*p)) ++p;
      current = std::string(start, p);
      if (!Wanted(current)) current.clear();
      reopened = !current.empty() && tables->count(current);
    } else if (IsNumberStart(p)) {
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(p, &end);
      if (errno == ERANGE) {
        *error = "a number out of range: " + std::string(p, static_cast<const char*>(end));
        return false;
      }
      p = end;
      while (*p == 'f' || *p == 'F' || *p == 'l' || *p == 'L') ++p;
      if (current.empty()) continue;
      if (reopened) {
        *error = "table " + current + " appears twice";
        return false;
      }
      (*tables)[current].push_back(v);
    } else {
      ++p;
    }
  }
  return true;
}

bool Check(const Tables& tables, std::string* error) {
  for (const Family& f : kFamilies)
    for (int k = 0; k < kBands; ++k) {
      const std::string name = f.prefix + std::to_string(320 + 40 * k);
      auto it = tables.find(name);
      if (it == tables.end()) {
        *error += "table " + name + " is missing\n";
      } else if (it->second.size() != f.length) {
        *error += "table " + name + " has " + std::to_string(it->second.size()) + " values, not " +
                  std::to_string(f.length) + "\n";
      }
    }
  return error->empty();
}

bool Write(const Tables& tables, const char* path) {
  FILE* out = std::fopen(path, "w");
  if (!out) return false;
  std::fprintf(out, "// Generated at build time from the sky data file; not to be committed.\n");
  std::fprintf(out, "#include \"shaders/sky_model.h\"\n\nnamespace kivrel {\nnamespace {\n\n");
  for (const Family& f : kFamilies) {
    std::fprintf(out, "alignas(16) const float k_%s[%d][%zu] = {\n", f.field, kBands, f.length);
    for (int k = 0; k < kBands; ++k) {
      std::fprintf(out, "{");
      int column = 0;
      for (double v : tables.at(f.prefix + std::to_string(320 + 40 * k))) {
        char number[40];
        std::snprintf(number, sizeof number, "%.9g", static_cast<double>(static_cast<float>(v)));
        const bool whole = std::strpbrk(number, ".eEn") == nullptr;
        std::fprintf(out, "%s%sf,%s", number, whole ? ".0" : "", ++column % 8 ? "" : "\n");
      }
      std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n\n");
  }
  std::fprintf(out, "SkyTables MakeTables() {\n  SkyTables t;\n  for (int k = 0; k < %d; ++k) {\n", kBands);
  for (const Family& f : kFamilies) std::fprintf(out, "    t.%s[k] = k_%s[k];\n", f.field, f.field);
  std::fprintf(out, "  }\n  return t;\n}\n\nconst SkyTables kTables = MakeTables();\n\n}  // namespace\n\n");
  std::fprintf(out, "const SkyTables* SkyModelTables() { return &kTables; }\n");
  std::fprintf(out, "const char* SkyModelMissing() { return nullptr; }\n\n}  // namespace kivrel\n");
  return std::fclose(out) == 0;
}

std::string ReadAll(const char* path, bool* ok) {
  std::string text;
  FILE* in = std::fopen(path, "rb");
  *ok = in != nullptr;
  if (!in) return text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  *ok = !std::ferror(in);
  std::fclose(in);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sky data file> <output source>\n", argv[0]);
    return 2;
  }
  bool ok = false;
  const std::string text = ReadAll(argv[1], &ok);
  if (!ok) {
    std::fprintf(stderr, "sky data: can't read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  Tables tables;
  std::string error;
  if (!Parse(text, &tables, &error) || !Check(tables, &error)) {
    std::fprintf(stderr, "sky data: %s: %s", argv[1], error.c_str());
    if (error.back() != '\n') std::fputc('\n', stderr);
    return 1;
  }
  if (!Write(tables, argv[2])) {
    std::fprintf(stderr, "sky data: can't write %s\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
