// File names and search paths: extension tests, ':'-separated search lists with environment
// variables written in square brackets, and the opening of shared libraries.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivrel {

// Names and list elements are worked on in copies of at most this many characters; longer
// inputs are cut.
constexpr size_t kMaxPathLength = 1023;

// Why LoadDynamicLibrary opened nothing: the loader's words on the name as given (on the
// first name tried when a retry never tries the given one itself, or on a name tried that
// exists as a file but did not load), and the other names that were tried.
struct LibraryOpenFailure {
  std::string error;
  std::vector<std::string> also_tried;
  bool found = false;  // the error is about a file that is there
};

// Opens a shared library with lazy binding; a ".sog" library also lends its symbols to the
// libraries loaded after it. With retry, names written for other platforms (".dll",
// ".dylib"), names without an extension and ".so"/".sog" names that fail are tried as ".so"
// and then ".sog". A path that names something other than a regular file (a FIFO, a device)
// is refused without being opened. Null on failure: `failure`, when given, tells why.
void* LoadDynamicLibrary(const char* path, bool retry, LibraryOpenFailure* failure = nullptr);

// The opener behind LoadDynamicLibrary, replaceable for tests: (path, dlopen flags) -> handle.
using LibraryOpener = void* (*)(const char* path, int flags);
void* LoadDynamicLibraryWith(const char* path, bool retry, LibraryOpener open,
                             LibraryOpenFailure* failure = nullptr);

// Whether the name ends in "." + ext, ignoring case; the whole name counts, as readers of a
// name too long for them say so rather than take it for another kind. With allow_gz a compressed name
// "x.<ext>.gz" passes too, and any ".gz" name passes for the extension "gz".
bool CheckFileExtension(const char* name, const char* ext, bool allow_gz);

// Copies the next element of a ':'-separated list into out and returns how many characters
// of the list it consumed (the separators before and after the element included), or 0 when
// no element is left. Empty elements are skipped. The char form needs kMaxPathLength + 1 bytes.
int NextPath(const char* list, std::string* out);
int NextPath(const char* list, char* out);

// Replaces each [NAME] by the value of the environment variable NAME. An unset name stays as
// written; an unclosed '[' or an empty "[]" ends the expansion, the rest copied as it is.
std::string ExpandEnvVars(const char* in);

// The extension ("so" or "sog") that ScanPluginDirFilter keeps. The text must outlive the
// scans that use it; the plug-in loader passes literals.
void SetPluginExtension(const char* ext);
const char* PluginExtension();

// scandir filter: 1 for a file name whose text after its last '.' is the plug-in extension.
int ScanPluginDirFilter(const struct dirent* entry);

// Whether the path names a FIFO, a device or a socket (symbolic links followed). A reader that
// expects a file would wait for ever on such a thing: opening a FIFO waits for a writer, and a
// device like /dev/zero never ends. False for regular files, directories and missing paths,
// which the caller's own open handles.
bool IsSpecialFile(const char* path);

// The text without leading and trailing white space or characters equal to extra.
std::string TrimString(std::string_view in, char extra);

}  // namespace kivrel
