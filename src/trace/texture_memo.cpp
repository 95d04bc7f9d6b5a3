/*
 * Finds the slot of a lookup in one of two memos, or makes a new one, and leaves the caller to
 * fill it. The memo by name walks a tree of name pieces to the node where the name ends, then
 * searches that node's list of lookups by key. The memo by handle scans a chain of fixed-size
 * blocks in order. Neither removes or moves an entry, so slot pointers stay good as long as the
 * pool memory does.
 */
#include "trace/texture_memo.h"

#include <cstring>

#include "core/mem_pool.h"

namespace kivrel {

// A node holds 64 characters of a name; a full piece continues in the next node, a shorter
// one ends the name and holds its lookups.
inline constexpr size_t kNamePiece = 64;

struct TextureCacheEntry {
  TextureCacheEntry* next;
  TextureLookupKey key;
  KtRGBA color;
  uint8_t success;
};

// Nodes linked by less and greater are alternatives for the same 64 characters of a name, while
// continuation leads to a separate tree for the characters after a full piece. entries stays null
// in a node whose piece is full.
struct TextureCacheNode {
  TextureCacheNode* less;
  TextureCacheNode* greater;
  TextureCacheNode* continuation;
  TextureCacheEntry* entries;
  char piece[kNamePiece];  // no terminator when full
};

struct TextureHandleCacheEntry {
  KtRGBA color;
  uint8_t success;
  KtString filename;
  TextureLookupKey key;
};

struct TextureHandleCacheBlock {
  TextureHandleCacheEntry entries[kTextureHandleBlockSlots];
  uint32_t count;
  TextureHandleCacheBlock* next;
};

// Carve hands out items of one size for both types. With 8-byte pointers a node fills its item
// exactly: four pointers and 64 characters make 96 bytes.
static_assert(sizeof(TextureCacheEntry) <= kTextureMemoItem && sizeof(TextureCacheNode) <= kTextureMemoItem);

// Values are compared, not bytes, so 0.0 and -0.0 match. A key with a NaN adds a new entry at each
// lookup.
bool operator==(const TextureLookupKey& a, const TextureLookupKey& b) {
  if (a.first_channel != b.first_channel || a.channel_count != b.channel_count || a.swrap != b.swrap ||
      a.twrap != b.twrap || a.mipmode != b.mipmode || a.interpmode != b.interpmode)
    return false;
  if (a.sblur != b.sblur || a.tblur != b.tblur || a.swidth != b.swidth || a.twidth != b.twidth ||
      a.fill != b.fill)
    return false;
  for (int i = 0; i < 6; ++i)
    if (a.coords[i] != b.coords[i]) return false;
  return true;
}

namespace {

// One cleared 96-byte item, carved from the current chunk or a new one.
void* Carve(TextureLookupCache& cache) {
  // A chunk yields 42 items: the last starts at 3936 and ends at 4032, and another would end at
  // 4128, past the limit of 4095. When the pool has no room, chunk and used keep their values.
  if (!cache.chunk || cache.used + kTextureMemoItem > kTextureMemoChunk - 1) {
    auto* chunk = static_cast<uint8_t*>(MemPoolAlloc(kTextureMemoChunk, cache.pool));
    if (!chunk) return nullptr;
    cache.chunk = chunk;
    cache.used = 0;
  }
  void* item = cache.chunk + cache.used;
  cache.used += kTextureMemoItem;
  return std::memset(item, 0, kTextureMemoItem);
}

TextureMemoSlot SlotOf(TextureCacheEntry* entry) {
  return entry ? TextureMemoSlot{&entry->color, &entry->success} : TextureMemoSlot{nullptr, nullptr};
}

TextureCacheEntry* NewEntry(TextureLookupCache& cache, const TextureLookupKey& key) {
  auto* entry = static_cast<TextureCacheEntry*>(Carve(cache));
  if (entry) entry->key = key;
  return entry;
}

bool PieceFull(const TextureCacheNode* node) { return std::memchr(node->piece, 0, kNamePiece) == nullptr; }

// The chain of nodes for the rest of a name, hung on `link`; its last node gets the entry.
TextureCacheEntry* AddNodeChain(TextureLookupCache& cache, TextureCacheNode** link, const char* rest,
                                const TextureLookupKey& key) {
  // A 70-character name makes two nodes, of 64 and 6 characters. A name of exactly 64 makes a
  // second node with an empty piece, as a full node never holds entries. If carving fails midway,
  // the nodes already linked stay, and a later lookup goes on from them.
  for (;;) {
    auto* node = static_cast<TextureCacheNode*>(Carve(cache));
    if (!node) return nullptr;
    std::memcpy(node->piece, rest, strnlen(rest, kNamePiece));  // the item comes cleared
    *link = node;
    if (!PieceFull(node)) return node->entries = NewEntry(cache, key);
    link = &node->continuation;
    rest += kNamePiece;
  }
}

TextureCacheEntry* SearchEntries(TextureLookupCache& cache, TextureCacheNode* node,
                                 const TextureLookupKey& key, bool* found) {
  TextureCacheEntry* last = nullptr;
  for (TextureCacheEntry* e = node->entries; e; e = e->next) {
    if (e->key == key) {
      *found = true;
      return e;
    }
    last = e;
  }
  // New entries go to the end of the list. A failed carve stores null where null already stood, so
  // the list is unchanged.
  TextureCacheEntry* entry = NewEntry(cache, key);
  (last ? last->next : node->entries) = entry;
  return entry;
}

}  // namespace

TextureMemoSlot TextureLookupMemo(TextureLookupCache& cache, const char* filename,
                                  const TextureLookupKey& key, bool* found) {
  *found = false;
  TextureCacheNode** link = &cache.root;
  const char* rest = filename;
  while (TextureCacheNode* node = *link) {
    // The comparison stops at a terminator or after 64 characters, so equality with a shorter
    // piece means that the name ends here too. Only the step to continuation advances rest, as
    // siblings compare the same characters.
    const int order = std::strncmp(rest, node->piece, kNamePiece);
    if (order < 0) {
      link = &node->less;
    } else if (order > 0) {
      link = &node->greater;
    } else if (node->entries) {
      return SlotOf(SearchEntries(cache, node, key, found));
    } else if (PieceFull(node)) {
      link = &node->continuation;
      rest += kNamePiece;
    } else {
      // A name that ended here before its entry could be carved.
      return SlotOf(node->entries = NewEntry(cache, key));
    }
  }
  return SlotOf(AddNodeChain(cache, link, rest, key));
}

TextureMemoSlot TextureHandleMemo(TextureHandleCache& cache, KtString filename, const TextureLookupKey& key,
                                  bool* found) {
  *found = false;
  TextureHandleCacheBlock* open = nullptr;
  TextureHandleCacheBlock** tail = &cache.first;
  for (TextureHandleCacheBlock* b = cache.first; b; tail = &b->next, b = b->next) {
    for (uint32_t i = 0; i < b->count; ++i) {
      TextureHandleCacheEntry& e = b->entries[i];
      if (e.filename == filename && e.key == key) {
        *found = true;
        return {&e.color, &e.success};
      }
    }
    // Blocks fill in order, so only the last can have room. The 33rd distinct lookup finds 32
    // entries in the first block and gets a second, hung on tail, which by then points to the last
    // next field, or to cache.first when there was no block.
    if (!open && b->count < kTextureHandleBlockSlots) open = b;
  }
  if (!open) {
    open = static_cast<TextureHandleCacheBlock*>(MemPoolAlloc(sizeof(TextureHandleCacheBlock), cache.pool));
    if (!open) return {nullptr, nullptr};
    open->count = 0;
    open->next = nullptr;
    *tail = open;
  }
  TextureHandleCacheEntry& e = open->entries[open->count++];
  e = {{0, 0, 0, 0}, 0, filename, key};
  return {&e.color, &e.success};
}

}  // namespace kivrel
