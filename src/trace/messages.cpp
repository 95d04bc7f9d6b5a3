// Messages between shaders: a linear scan of at most 64 slots compared by name handle, and
// the exported typed family made from one template and one list of types.
#include "trace/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/messages.h"
#include "ki/msg.h"
#include "scene/param_types.h"

namespace kivrel {
namespace {

// Codes index the table directly, so the order of the names is fixed by the type codes: 0 gives
// BYTE, 14 gives MATRIX, and 15 or more gives UNDEFINED instead of reading past the end.
const char* DumpTypeName(uint32_t type) {
  static const char* const kNames[] = {"BYTE",   "INT",     "UINT",   "BOOL",  "FLOAT",
                                       "RGB",    "RGBA",    "VECTOR", "POINT", "POINT2",
                                       "STRING", "POINTER", "NODE",   "ARRAY", "MATRIX"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "UNDEFINED";
}

// Names are unique within a bank because an insert appends only after this search fails, so the
// first match is the only one. Slots at or past count are never compared.
int32_t Find(const MessageBank* bank, const KtString& name) {
  for (uint32_t i = 0; i < bank->count; ++i)
    if (bank->slots[i].name == name) return int32_t(i);
  return -1;
}

void TypeMismatch(const KtString& name, uint32_t requested, uint32_t held) {
  KiMsgError("message `%s' type mismatch; requested type %s but message is of type %s", name.c_str(),
             DumpTypeName(requested), DumpTypeName(held));
}

// A report longer than the buffer is cut, not overrun. MessageBankInsert still returns -3
// afterwards, which makes Set yield false.
void ReportFullBank(const MessageBank* bank, const KtString& name, uint32_t type) {
  char text[2048];
  MessageBankDump(bank, text, sizeof text);
  KiMsgFatal(
      "Could not create new message named %s of type %s - not enough slots allocated\nMessage bank "
      "contents:\n%s",
      name.c_str(), DumpTypeName(type), text);
}

}  // namespace

MessageBank* MessageBankCreate(MemPool* pool) {
  auto* bank = pool ? static_cast<MessageBank*>(MemPoolAlloc(sizeof(MessageBank), pool)) : nullptr;
  if (bank) {
    bank->capacity = MessageBank::kCapacity;
    bank->count = 0;
  }
  return bank;
}

// Walks capacity rather than count, so it belongs to a full bank: slots past count may never have
// been written. size must be at least 1, as the terminator is stored unconditionally.
void MessageBankDump(const MessageBank* bank, char* text, uint32_t size) {
  uint32_t used = 0;
  text[0] = '\0';
  for (uint32_t i = 0; i < bank->capacity && used + 1 < size; ++i) {
    char line[128];
    const MessageSlot& s = bank->slots[i];
    std::snprintf(line, sizeof line, "[%3u] %s %s\n", i, DumpTypeName(s.type), s.name.c_str());
    const int n = std::snprintf(text + used, size - used, "%s", line);
    // snprintf returns the length it wanted, not what it wrote, hence the clamp. With size 2048
    // and used 2040, a 20-character line stores 7 characters, used becomes 2047 and the loop ends.
    used = n < 0 ? used : std::min(size - 1, used + uint32_t(n));
  }
}

// The search comes before the capacity test, so a name already present can be set again in a full
// bank. A new slot gets its name and type but no value; the caller must fill that in.
int32_t MessageBankInsert(MessageBank* bank, const KtString& name, uint32_t type) {
  const int32_t i = Find(bank, name);
  if (i >= 0) {
    if (bank->slots[i].type == type) return i;
    TypeMismatch(name, type, bank->slots[i].type);
    return -2;
  }
  if (bank->count == bank->capacity) {
    ReportFullBank(bank, name, type);
    return -3;
  }
  MessageSlot& s = bank->slots[bank->count];
  s.name = name;
  s.type = type;
  return int32_t(bank->count++);
}

bool MessageBankRemove(MessageBank* bank, const KtString& name, uint32_t type) {
  if (!bank->count) return false;
  const int32_t i = Find(bank, name);
  if (i < 0) return false;
  if (bank->slots[i].type != type) {
    TypeMismatch(name, type, bank->slots[i].type);
    return false;
  }
  // Closes the gap without shifting. With 5 messages, removing slot 1 copies slot 4 into it and
  // leaves 4; removing slot 4 copies nothing. Slot numbers are therefore not stable across a
  // removal.
  if (uint32_t(i) < --bank->count) bank->slots[i] = bank->slots[bank->count];
  return true;
}

namespace {

// Looked up afresh on each call, so a bank swapped in by a SampleScope takes effect at once.
MessageBank* BankOf(const KtShaderGlobals* sg) {
  const ThreadShadingRecord* record = sg ? ThreadRecord(sg->tid) : nullptr;
  return record ? record->message_bank : nullptr;
}

// KtVector and KtPoint are one C type; the family tells them apart by its code.
template <class T, uint32_t kCode>
bool Get(const KtShaderGlobals* sg, const KtString& name, T* value) {
  MessageBank* bank = BankOf(sg);
  if (!bank) return false;
  const int32_t i = Find(bank, name);
  if (i < 0) return false;
  if (bank->slots[i].type != kCode) {
    TypeMismatch(name, kCode, bank->slots[i].type);
    return false;
  }
  // A null value turns the call into a test that the message exists with this type. Copying only
  // sizeof(T) matches what Set stored, since the type codes agreed above.
  if (value) std::memcpy(value, static_cast<const void*>(&bank->slots[i].value), sizeof(T));
  return true;
}

// Setting an existing name of the same type overwrites its value; another type leaves the old
// message untouched and gives false.
template <class T, uint32_t kCode>
bool Set(const KtShaderGlobals* sg, const KtString& name, const T& value) {
  MessageBank* bank = BankOf(sg);
  if (!bank) return false;
  const int32_t i = MessageBankInsert(bank, name, kCode);
  if (i < 0) return false;
  std::memcpy(static_cast<void*>(&bank->slots[i].value), &value, sizeof(T));
  return true;
}

template <uint32_t kCode>
bool Unset(const KtShaderGlobals* sg, const KtString& name) {
  MessageBank* bank = BankOf(sg);
  return bank && MessageBankRemove(bank, name, kCode);
}

}  // namespace

}  // namespace kivrel

// Keeps the bank that was current at creation, even if the thread's record later points to
// another.
struct KtMessageIterator {
  const kivrel::MessageBank* bank;
  uint32_t index;
};

using namespace kivrel;

// In the C string forms, sg is tested first so that no KtString is built for a null sg; the
// KtString forms leave that test to BankOf.
#define KI_MESSAGE_DEFINE_CODED(X, T, code)                                                                  \
  KI_VISIBLE bool KiMessageGet##X##Func(const KtShaderGlobals* sg, const char* name, T* value) {             \
    return sg && Get<T, code>(sg, KtString(name), value);                                                    \
  }                                                                                                          \
  KI_VISIBLE bool KiMessageGet##X##FuncKtString(const KtShaderGlobals* sg, const KtString& name, T* value) { \
    return Get<T, code>(sg, name, value);                                                                    \
  }                                                                                                          \
  KI_VISIBLE bool KiMessageSet##X##Func(const KtShaderGlobals* sg, const char* name, T value) {              \
    return sg && Set<T, code>(sg, KtString(name), value);                                                    \
  }                                                                                                          \
  KI_VISIBLE bool KiMessageSet##X##FuncKtString(const KtShaderGlobals* sg, const KtString& name, T value) {  \
    return Set<T, code>(sg, name, value);                                                                    \
  }                                                                                                          \
  KI_VISIBLE bool KiMessageUnset##X##Func(const KtShaderGlobals* sg, const KtString& name) {                 \
    return Unset<code>(sg, name);                                                                            \
  }

// The family name is passed as text because the C type alone cannot separate vector from point.
// The code must be a compile-time constant, as it is a template argument.
#define KI_MESSAGE_DEFINE(X, T) KI_MESSAGE_DEFINE_CODED(X, T, TypedFamilyCode<T>(#X))

KI_BEGIN_DECLS

KI_MESSAGE_TYPES(KI_MESSAGE_DEFINE)

KI_VISIBLE KtMessageIterator* KiMessageIterator(const KtShaderGlobals* sg) {
  const ThreadShadingRecord* record = sg ? ThreadRecord(sg->tid) : nullptr;
  if (!record || !record->message_bank || !record->shading_pool) return nullptr;
  // Comes from the shading pool and has no release call here: it lasts only until that pool takes
  // its memory back.
  auto* it = static_cast<KtMessageIterator*>(MemPoolAlloc(sizeof(KtMessageIterator), record->shading_pool));
  if (it) *it = {record->message_bank, 0};
  return it;
}

// Compares with the live count, so messages added during the walk are visited too, while a removal
// can move the last message into a slot already passed. At the end, name and type stay unwritten.
KI_VISIBLE bool KiMessageIteratorGetNext(KtMessageIterator* it, KtString* name, int* type) {
  if (!it || !it->bank || it->index >= it->bank->count) return false;
  const MessageSlot& s = it->bank->slots[it->index++];
  if (name) *name = s.name;
  if (type) *type = int(s.type);
  return true;
}

KI_END_DECLS
