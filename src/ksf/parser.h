// The scene file parser: tokens, node blocks, array values and whole files. One parser serves
// every reader of scene text: files, standard input and pipes (KiKSFLoad), the attribute text
// of KiNodeSetAttributes, the override lines replayed on a node, and procedural contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ki/types.h"

typedef struct KtNode KtNode;
typedef struct KtArray KtArray;

namespace kivrel {

class KsfReader;
struct Universe;

// What a token is, decided on its text exactly as read. "{" and "}" first, then the six
// boolean words in this order.
enum KsfTokenCode : int {
  kKsfYes = 0,
  kKsfNo = 1,
  kKsfOn = 2,
  kKsfOff = 3,
  kKsfTrue = 4,
  kKsfFalse = 5,
  kKsfQuoted = 6,     // begins and ends with a double quote
  kKsfSlashStar = 7,  // begins with "/*"; no meaning of its own
  kKsfOpen = 8,       // "{"
  kKsfClose = 9,      // "}"
  kKsfEmpty = 998,    // the end of the input (or a NUL)
  kKsfWord = 999,     // a word or a number
};

// How a token is read. Names of types and files, and string, node and enumeration values,
// are read with both flags; parameter names, numbers, booleans and array headers with none.
enum KsfReadFlags : unsigned {
  kKsfRaw = 0,
  kKsfStripQuotes = 1,
  kKsfConvertBackslashes = 2,
  kKsfText = kKsfStripQuotes | kKsfConvertBackslashes,
};

// Includes nest at most this deep; arrays of arrays too.
constexpr uint32_t kKsfMaxDepth = 64;

// A file being read, as the include chain knows it: one file under any of its names.
struct KsfOpenFile {
  std::string path;  // as opened
  uint64_t device = 0, inode = 0;
};

// The state of one parse: a load with its includes, or one attribute text.
struct KsfContext {
  Universe* universe = nullptr;
  KsfReader* reader = nullptr;  // replaced while an included file is read
  uint32_t mask = 0xFFFFFFFF;   // node blocks of other types are skipped
  uint32_t include_depth = 0;
  uint32_t line = 0xFFFFFFFF;               // the line of the current token's first character; print line + 1
  std::string token;                        // the current token; keeps its capacity from token to token
  std::vector<KtNode*>* created = nullptr;  // when set, every node a load makes is appended
  bool host_named = false;                  // the outermost name came from the host, so it may be a pipe
  std::vector<KsfOpenFile> open_files;      // the files being read, outermost first
  // A procedural's contents are read whole even while the render is aborted: a file cut
  // short would be kept as the procedural's contents for the rest of the session.
  bool run_to_end = false;
  // The procedural whose contents this load reads, when it is one. Its overrides may reach
  // only the nodes the load made: every other node may be in use by the render.
  KtNode* procedural = nullptr;
  // Set when a scene file ended inside an item (in quoted text, or before the "}" of a
  // block), once the message is out: the load fails, and the item that was cut is not kept.
  bool cut = false;
};

// The line of the current token as messages print it.
inline uint32_t KsfLine(const KsfContext& context) { return context.line + 1; }

int KsfTokenCodeOf(std::string_view token);
// A number as scene files write one: optional blanks, an optional sign, digits with an
// optional point (a digit on at least one side), an optional exponent with digits, optional
// blanks, and nothing else. inf, nan and hexadecimal are not numbers.
bool KsfIsNumber(std::string_view token);

// Reads the next token into context.token and returns its code. max_chars, when not 0, stops
// the token after that many characters. A token that stood in quotes is kKsfQuoted also when
// its quotes are stripped, so kKsfEmpty always means that nothing was read (the end of the
// input, or a NUL, which is taken) and kKsfClose is a "}" outside quotes. context.line is set
// to the line of the token's first character.
int KsfReadToken(KsfContext& context, unsigned flags, size_t max_chars = 0);
// Skips blanks, newlines and "#" comments; returns the next character without taking it
// (KsfReader::kEnd at the end).
int KsfSkipSpace(KsfReader& reader);

// Conversions with the C locale's meaning whatever the host's locale, and without reading
// past the token. A number token (KsfIsNumber) converts as strtod would, rounded to float;
// a range error gives infinity or zero as strtod does.
float KsfToFloat(std::string_view number);
// atoi and atol on a token: leading blanks, a sign and digits; 0 without digits; wraps as the
// narrowing does.
int32_t KsfToInt(std::string_view token);
uint32_t KsfToUInt(std::string_view token);
// A boolean value token: the six words, or a token beginning with a digit (true when not 0).
// False for anything else, after the error "[ksf] line %u: unknown boolean token".
bool KsfToBool(const KsfContext& context, std::string_view token);

// Reads up to n number tokens into out, stopping in front of the first token that is not a
// number (which is put back, so that it is read next). Returns how many were read. The fast
// path of large text arrays: plain numbers between blanks are converted straight from the
// reader's buffer.
size_t KsfReadFloats(KsfContext& context, float* out, size_t n);

// Reports that the input ended inside an item that began on the given line (a context line,
// counted from 0): "[ksf] <file> line <n>: unexpected end-of-file in <what>", and sets
// context.cut. Once a load; never for text in memory, whose end is where it ends.
void KsfReportCut(KsfContext& context, uint32_t line, std::string_view what);
// Whether the token just read found the end of the input (not a NUL, nor a read error).
bool KsfAtInputEnd(KsfContext& context);

// How the lines that KsfParseNodeBlock reads are delimited.
enum class KsfLines : uint8_t {
  // A node block or attribute text: the values after a name that is not a parameter are
  // skipped up to the next name that is one, on any line.
  kBlock,
  // One override entry for a node that exists: node references and links are queued, never
  // resolved at once, and a name that is refused skips the rest of its own line only, so
  // that the next line is the next entry. A "}" in that rest ends the block.
  kOverrideEntry,
};

// Reads one parameter line of a node block into the node. True when a line (or a "declare")
// was handled and more may follow; false at "}", the end of the input, a read error, or for
// a null node.
bool KsfParseNodeBlock(KsfContext& context, KtNode* node, KsfLines lines = KsfLines::kBlock);
// Whether a word begins a parameter line of the node: it names one of the node's parameters
// or user parameters, or is "declare" or "@before".
bool KsfOpensParameterLine(const KtNode* node, std::string_view word);

// Reads one array value for the named parameter of the node: a header ("3 1 FLOAT", with an
// optional "b64"/"b85"/"b" encoding prefix on the type) and its values, or a single value
// without header, of declared_type (KI_TYPE_NONE when the declaration gives none). The
// new array belongs to the caller; null when nothing is to be set (no node, too few values,
// no memory), after the message. depth counts the arrays of arrays around this one.
KtArray* KsfParseArray(KsfContext& context, const KtString& parameter, KtNode* node, uint8_t declared_type,
                       uint32_t depth = 0);

// Loads one scene file into the context's universe, entered again by "include". False when
// nothing opened, an include failed or the input could not be read; what was made before
// stays.
bool KsfLoad(KsfContext& context, const char* filename, uint32_t mask);

// Applies parameter lines held in memory to an existing node, as in a node block; line
// numbers count from 1 in the text. Stops at the end of the text or at a "}".
void KsfApplyText(Universe* universe, KtNode* node, std::string_view text);

}  // namespace kivrel
