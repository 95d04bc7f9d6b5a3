// Loading scene files: the top level of a file (node blocks, "include" and "override"), the
// search for the file, the statistics and messages of a load, and KiKSFLoad.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_gate.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "core/sysinfo.h"
#include "core/time_string.h"
#include "ki/ksf.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/plugin.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/node_references.h"
#include "scene/options.h"
#include "scene/override.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

constexpr size_t kMaxFileName = 1024;
constexpr size_t kProgressEvery = 0x3FFF;  // items between two progress lines, minus one

uint64_t NowMicros() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A render's abort, or a stop signal, ends a load between two items.
bool Stopping(const KsfContext& context) {
  HandlePendingStopSignal();
  if (CrashFlagSet()) return true;
  if (context.run_to_end) return false;
  const RenderState* render = TheRuntime().render;
  return render && render->abort_flag.load(std::memory_order_acquire) != 0;
}

// Whether the block that began on `line` ended at the end of the file rather than at its "}"
// (or a NUL): the file was cut short there, which is reported once. Also true when the cut
// came inside it, in quoted text.
bool EndedInside(KsfContext& context, uint32_t line, std::string_view what) {
  if (!context.cut && KsfTokenCodeOf(context.token) != kKsfClose && KsfAtInputEnd(context))
    KsfReportCut(context, line, what);
  return context.cut;
}

// What a node block is called in that message: by its type, or as the orphan it is.
std::string BlockName(const KtString& type, int code) {
  return code == kKsfOpen ? std::string("orphan block") : std::string(type.c_str()) + " block";
}

// What the message of a cut names for an item that begins with the word.
std::string ItemName(const KtString& word, int code) {
  if (code == kKsfWord && word == ks::include) return "include";
  if (code == kKsfWord && word == ks::override) return "override block";
  return BlockName(word, code);
}

// Reads tokens up to the "}" that ends a block that is not read.
void SkipBlock(KsfContext& context, uint32_t line, const KtString& type, int code) {
  for (;;) {
    const int token = KsfReadToken(context, kKsfRaw);
    if (token == kKsfClose || context.reader->failed()) return;
    if (token == kKsfEmpty) {
      EndedInside(context, line, BlockName(type, code));
      return;
    }
  }
}

// Each type that is used but not installed is reported once a session.
void ReportMissingType(KsfContext& context, const KtString& type) {
  Universe* universe = context.universe;
  bool first = true;
  if (universe) {
    std::lock_guard guard(universe->reported_lock);
    first = universe->reported_types.insert(type.handle()).second;
  }
  if (first) KiMsgWarning("[ksf] line %u: node \"%s\" is not installed", KsfLine(context), type.c_str());
}

// The plug-ins on the options' shader search path load as soon as the options are read.
void LoadShaderPlugins() {
  if (!g_options || g_options->shader_searchpath.empty()) return;
  const std::string path = ExpandEnvVars(g_options->shader_searchpath.c_str());
  if (!path.empty()) KiLoadPlugins(path.c_str());
}

// A node whose block the input's end (or a read error) cut short is not made: what it read
// may be any part of it. The one options node stays, with what its block set.
void Unmake(KsfContext& context, KtNode* node) {
  if (!NodeDestroy(context.universe, node, true)) return;
  std::vector<KtNode*>* created = context.created;
  if (created && !created->empty() && created->back() == node) created->pop_back();
}

void ParseNodeItem(KsfContext& context, const KtString& type, int code) {
  const uint32_t line = context.line;
  Universe* universe = context.universe;
  const uint32_t index = universe ? FindNodeEntryIndex(type) : kNoNodeEntry;
  const KtNodeEntry* entry = NodeEntryAt(index);
  if (!entry) {
    if (code == kKsfOpen)
      KiMsgWarning("[ksf] line %u: ignoring orphan node block", KsfLine(context));
    else
      ReportMissingType(context, type);
    return SkipBlock(context, line, type, code);
  }
  if (!(uint32_t(entry->type) & context.mask)) return SkipBlock(context, line, type, code);
  KtNode* node = NodeCreate(universe, type);
  if (!node) return SkipBlock(context, line, type, code);
  if (context.created) context.created->push_back(node);
  if (KsfReadToken(context, kKsfRaw) != kKsfOpen)
    KiMsgError("[ksf] line %u: wrong token: \"%s\"", KsfLine(context), context.token.c_str());
  while (KsfParseNodeBlock(context, node)) {
  }
  // A read error found while the "}" was read leaves the block whole.
  const bool closed = KsfTokenCodeOf(context.token) == kKsfClose;
  if (!closed && (EndedInside(context, line, BlockName(type, code)) || context.reader->failed())) {
    Unmake(context, node);
    return;
  }
  if (node == universe->options) LoadShaderPlugins();
}

// Reads the raw value text of an override entry, up to the end of its line. Returns whether
// the block goes on: a "}" anywhere in the text ends it, as the end of the input does, which
// cuts the entry short.
bool ReadOverrideValue(KsfContext& context, std::string* value) {
  KsfReader& reader = *context.reader;
  reader.takeWhile([](int c) { return c != '\n' && c != '}'; }, value);
  const int end = reader.get();
  if (end == '\n') return true;
  if (end == KsfReader::kEnd) {
    KiMsgError("[ksf] line %u: unexpected end-of-file in override string", KsfLine(context));
    context.cut = true;
  }
  return false;
}

// A quoted node name in an override entry names the node without its quotes.
KtString OverrideTarget(const std::string& token, int code) {
  if (code == kKsfQuoted && token.size() >= 2)
    return InternString(std::string_view(token).substr(1, token.size() - 2));
  return InternString(token);
}

// A procedural's file is read while the render may be reading every node it did not make,
// so its overrides reach only the nodes this load made.
bool MayOverride(const KsfContext& context, const KtNode* node) {
  if (!context.procedural) return true;
  const std::vector<KtNode*>* made = context.created;
  return made && std::find(made->begin(), made->end(), node) != made->end();
}

void RecordOverride(KsfContext& context, const KtString& target, const KtString& param,
                    std::string_view value) {
  KtNode* override_node = OverrideForName(context.universe, target);
  if (override_node && !OverrideRecordLine(override_node, param, value))
    KiMsgError("[ksf] line %u: could not record the override of %s.%s", KsfLine(context), target.c_str(),
               param.c_str());
}

// "override { node parameter value ... }": lines for a node that exists apply at once; the
// others are recorded for the node of that name, to be applied when it is initialised. An
// entry that the end of the file cuts short is neither applied nor recorded, nor is one from a
// procedural's file for a node outside the procedural.
void ParseOverride(KsfContext& context) {
  const uint32_t line = context.line;
  constexpr std::string_view kWhat = "override block";
  if (KsfReadToken(context, kKsfRaw) != kKsfOpen) {
    if (EndedInside(context, line, kWhat)) return;
    KiMsgError("[ksf] line %u: wrong token: \"%s\"", KsfLine(context), context.token.c_str());
  }
  std::string value;
  for (;;) {
    const int code = KsfReadToken(context, kKsfRaw);
    if (code == kKsfClose || code == kKsfEmpty || context.reader->failed()) {
      EndedInside(context, line, kWhat);
      return;
    }
    const KtString target = OverrideTarget(context.token, code);
    KtNode* node = context.universe ? KiNodeLookUpByNameKtString(target) : nullptr;
    const bool refused = node && !MayOverride(context, node);
    if (node && !refused) {
      if (KsfParseNodeBlock(context, node, KsfLines::kOverrideEntry)) continue;
      EndedInside(context, line, kWhat);
      return;
    }
    const int param_code = KsfReadToken(context, kKsfRaw);
    if (param_code == kKsfClose || param_code == kKsfEmpty || context.reader->failed()) {
      EndedInside(context, line, kWhat);
      return;
    }
    const KtString param = InternString(context.token);
    value.clear();
    const bool more = ReadOverrideValue(context, &value);
    if (context.cut || context.reader->failed()) return;
    if (refused)
      KiMsgWarning(
          "[ksf] line %u: ignoring the override of %s.%s from procedural %s: the node is not one of "
          "its contents",
          KsfLine(context), target.c_str(), param.c_str(), NodeLabel(context.procedural).c_str());
    else
      RecordOverride(context, target, param, value);
    if (!more) return;
  }
}

// "include name": the file is read as if its items stood here.
bool ParseInclude(KsfContext& context) {
  KsfReadToken(context, kKsfText);
  if (context.cut) return false;  // a name whose quotes the end of the file left open
  const std::string name = context.token;
  if (context.include_depth >= kKsfMaxDepth) {
    KiMsgError("[ksf] error loading %s", name.c_str());
    return false;
  }
  KsfReader* reader = context.reader;
  ++context.include_depth;
  const bool loaded = KsfLoad(context, name.c_str(), context.mask);
  --context.include_depth;
  context.reader = reader;
  return loaded;
}

// The items of one opened file. False when an include failed or the input could not be read.
bool ReadItems(KsfContext& context, bool rendering, uint32_t* items, bool* reached_end) {
  KsfReader& reader = *context.reader;
  while (!reader.failed()) {
    if (reader.atEnd()) {
      *reached_end = true;
      return true;
    }
    if (Stopping(context)) return true;
    const int code = KsfReadToken(context, kKsfText);
    if (context.cut) return false;
    const KtString word = InternString(context.token);
    // A last word, with nothing but blanks and comments after it, is an item that the end of
    // the file cut short; a stray "}" is no item.
    if (KsfSkipSpace(reader) == KsfReader::kEnd && !reader.failed()) {
      if (code == kKsfClose) continue;
      KsfReportCut(context, context.line, ItemName(word, code));
      return false;
    }
    bool ok = true;
    if (word == ks::include && code == kKsfWord)
      ok = ParseInclude(context);
    else if (word == ks::override && code == kKsfWord)
      ParseOverride(context);
    else
      ParseNodeItem(context, word, code);
    if (!ok || reader.failed() || context.cut) return false;
    KsfSkipSpace(reader);
    if ((++*items & kProgressEvery) == 0 && !rendering)
      MsgInfoMask(KI_LOG_LOADING, "[ksf] %d nodes ...", int(*items));
  }
  return false;
}

// An included file's time is part of its includer's, so only the outermost file adds its time.
void CountLoad(const KsfContext& context, uint64_t usecs, bool rendering) {
  ThreadStats* block = rendering ? GetThreadStats() : TheRuntime().thread_stats[kSharedStatsBlock];
  if (!block) return;
  if (context.include_depth == 0)
    StatAdd(block, rendering ? block->ksf_deferred_parse_time : block->ksf_parse_time, usecs);
  StatMax(block, block->peak_memory, GetUsedMemory());
}

const char* SearchPath() { return g_options ? g_options->procedural_searchpath.c_str() : nullptr; }

bool FileNameUsable(const char* filename) {
  if (!filename || !*filename) {
    KiMsgError("[ksf] can't open .ksf file, no filename supplied");
    return false;
  }
  if (const size_t length = std::strlen(filename); length >= kMaxFileName) {
    KiMsgError("[ksf] filename too long (size is %lu, max is %u): %s", (unsigned long)length,
               unsigned(kMaxFileName), filename);
    return false;
  }
  return true;
}

void SayLoading(const KsfReader& reader, const std::string& path) {
  if (reader.kind() == KsfInputKind::kStdin)
    KiMsgInfo("[ksf] reading from stdin ...");
  else
    KiMsgInfo("[ksf] loading %s ...", path.c_str());
}

// Reads the opened file to its end or to the first fault; the references between nodes are
// resolved once the outermost file has been read whole.
bool ReadFile(KsfContext& context, KsfReader& reader, const std::string& path, bool rendering,
              uint32_t* items) {
  context.reader = &reader;
  context.line = 0;
  bool reached_end = false;
  bool ok = ReadItems(context, rendering, items, &reached_end);
  if (!reader.close() && ok) ok = false;
  if (!ok) KiMsgError("[ksf] error loading %s", path.c_str());
  if (reached_end && context.include_depth == 0 && context.universe)
    ResolveNodeReferences(context.universe->references);
  return ok;
}

// The file's place in the chain of files being read, or false when it is not a file that
// can be told apart (standard input, a pipe).
bool Identify(const KsfReader& reader, KsfOpenFile* file) {
  if (reader.kind() != KsfInputKind::kFile && reader.kind() != KsfInputKind::kGzip) return false;
  struct stat info;
  if (::stat(reader.name().c_str(), &info) != 0) return false;
  *file = {reader.name(), uint64_t(info.st_dev), uint64_t(info.st_ino)};
  return true;
}

// A file that includes itself, directly or through others, would be read again and again until
// the depth limit; the chain that closes the cycle is named instead.
bool ClosesCycle(const KsfContext& context, const KsfOpenFile& file) {
  const auto& chain = context.open_files;
  const auto same = [&](const KsfOpenFile& f) { return f.device == file.device && f.inode == file.inode; };
  const auto first = std::find_if(chain.begin(), chain.end(), same);
  if (first == chain.end()) return false;
  std::string text;
  for (auto f = first; f != chain.end(); ++f) text += f->path + " -> ";
  KiMsgError("[ksf] include cycle: %s", (text + file.path).c_str());
  return true;
}

void SayRead(const KsfReader& reader, const std::string& path, uint32_t items, uint64_t usecs,
             bool rendering) {
  TimeString elapsed;
  const char* time = elapsed.format(usecs, TimeString::kPadNone, 2);
  if (!rendering)
    KiMsgInfo("[ksf] read %llu bytes, %u nodes in %s", (unsigned long long)reader.bytesRead(), items, time);
  else
    MsgInfoMask(KI_LOG_LOADING, "[ksf] %s: read %llu bytes in %s", path.c_str(),
                (unsigned long long)reader.bytesRead(), time);
}

}  // namespace

bool KsfLoad(KsfContext& context, const char* filename, uint32_t mask) {
  context.mask = mask;
  if (!FileNameUsable(filename)) return false;
  const uint64_t start = NowMicros();
  const bool rendering = RenderInProgress();
  KsfReader* const saved = context.reader;
  context.reader = nullptr;
  if (Stopping(context)) {
    context.reader = saved;
    return true;
  }
  const KsfOrigin origin =
      context.host_named && context.include_depth == 0 ? KsfOrigin::kHost : KsfOrigin::kScene;
  std::unique_ptr<KsfReader> reader = KsfReader::Find(filename, origin, SearchPath());
  if (!reader) {
    KiMsgError("[ksf] can't open %s", filename);
    CountLoad(context, NowMicros() - start, rendering);
    context.reader = saved;
    return false;
  }
  const std::string path = reader->name();
  KsfOpenFile file;
  const bool identified = Identify(*reader, &file);
  if (identified && ClosesCycle(context, file)) {
    reader->close();
    CountLoad(context, NowMicros() - start, rendering);
    context.reader = saved;
    return false;
  }
  if (!rendering) {
    SayLoading(*reader, path);
    KiMsgTab(1);
  }
  if (identified) context.open_files.push_back(std::move(file));
  uint32_t items = 0;
  const bool ok = ReadFile(context, *reader, path, rendering, &items);
  if (identified) context.open_files.pop_back();
  if (!rendering) KiMsgTab(-1);
  const uint64_t usecs = NowMicros() - start;
  CountLoad(context, usecs, rendering);
  if (!Stopping(context)) SayRead(*reader, path, items, usecs, rendering);
  context.reader = saved;
  return ok;
}

}  // namespace kivrel

using namespace kivrel;

KI_API int KiKSFLoad(const char* filename, uint32_t mask) {
  try {
    Universe* universe = ActiveUniverse();
    if (!universe) return -1;
    const SceneCallGuard guard("KiKSFLoad()");
    if (!guard) return -1;
    KsfContext context;
    context.universe = universe;
    context.host_named = true;
    const uint64_t allocation_failures = AllocationFailuresOnThisThread();
    bool ok = KsfLoad(context, filename, mask);
    // A stop signal that cut this load short is this load's to clear.
    if (CrashFlagSet()) {
      ClearCrashFlag();
      ok = false;
    }
    // A node or a value that memory cost the scene was said where it was lost; the load that
    // lost it did not load the file.
    if (ok && AllocationFailuresOnThisThread() != allocation_failures) {
      KiMsgError("[ksf] out of memory loading %s", filename ? filename : "");
      ok = false;
    }
    return ok ? 0 : -1;
  } catch (const std::bad_alloc&) {
    KiMsgError("[ksf] out of memory loading %s", filename ? filename : "");
  } catch (...) {
    KiMsgError("[ksf] internal error loading %s", filename ? filename : "");
  }
  return -1;
}
