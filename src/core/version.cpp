// What the library is, which plug-in interfaces it accepts, and the host's name for itself.
#include "core/version.h"

#include <OpenImageIO/oiioversion.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kivrel {
namespace {

#if defined(__clang__)
constexpr const char* kCompiler = "clang";
constexpr int kCompilerVersion[] = {__clang_major__, __clang_minor__, __clang_patchlevel__};
#else
constexpr const char* kCompiler = "gcc";
constexpr int kCompilerVersion[] = {__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#endif

// Shared texts rebuilt in place by their calls, as hosts call them from one thread.
char g_compile_options[256];
char g_banner[512];
char g_host_application[256];

void CopyComponent(char* out, const char* text) {
  if (out) std::memcpy(out, text, std::strlen(text) + 1);
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A signed decimal integer below 11, after any leading white space and with nothing after it.
// Any negative number is below 11, however long; a positive one too long to read is not.
bool AcceptedMinor(const char* minor) {
  while (IsSpace(*minor)) ++minor;
  const bool negative = *minor == '-';
  if (negative || *minor == '+') ++minor;
  const char* end = minor + std::strlen(minor);
  uint64_t magnitude = 0;
  const auto [stop, error] = std::from_chars(minor, end, magnitude);
  if (stop == minor || stop != end) return false;
  if (negative) return true;
  return error == std::errc() && magnitude < 11;
}

}  // namespace

const char* VersionBanner() {
  std::snprintf(g_banner, sizeof g_banner, "Kivrel %s %s", KI_VERSION, KiGetCompileOptions());
  return g_banner;
}

const char* HostApplicationName() { return g_host_application; }

}  // namespace kivrel

using namespace kivrel;

const char* KiGetVersion(char* arch, char* major, char* minor, char* fix) {
  CopyComponent(arch, KI_VERSION_ARCH);
  CopyComponent(major, KI_VERSION_MAJOR);
  CopyComponent(minor, KI_VERSION_MINOR);
  CopyComponent(fix, KI_VERSION_FIX);
  return KI_VERSION;
}

const char* KiGetCompileOptions(void) {
  std::snprintf(g_compile_options, sizeof g_compile_options, "linux %s-%d.%d.%d glibc-%d.%d oiio-%d.%d.%d %s",
                kCompiler, kCompilerVersion[0], kCompilerVersion[1], kCompilerVersion[2], __GLIBC__,
                __GLIBC_MINOR__, OIIO_VERSION_MAJOR, OIIO_VERSION_MINOR, OIIO_VERSION_PATCH, BuildStamp());
  return g_compile_options;
}

const char* KiGetVersionInfo(void) { return VersionBanner(); }

// Interface 4.1 with any minor, and 4.2 up to minor 10.
bool KiCheckAPIVersion(const char* arch, const char* major, const char* minor) {
  if (!arch || !major || !minor || std::strcmp(arch, "4") != 0) return false;
  if (std::strcmp(major, "1") == 0) return true;
  return std::strcmp(major, "2") == 0 && AcceptedMinor(minor);
}

void KiSetAppString(const char* name) {
  if (!name) return;
  std::snprintf(g_host_application, sizeof g_host_application, "%s", name);
}
