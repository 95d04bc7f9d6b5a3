/* Metadata: typed facts about node types and their parameters that are not parameter values
 * (whether a colour is gamma-corrected, another name a type is found under, hints for user
 * interfaces), set by the types themselves, by .mtd files and by hosts.
 *
 * Every node type has one store. An item is keyed by a parameter name (null or "" for the
 * type itself; the name need not be a declared parameter), a metadata name and a type; the
 * same names may hold one item of each type. Names beginning with '_' are the system's own
 * and are not iterated. Stores are written without a lock: a host that sets metadata while
 * other threads read the same type's store serialises the two itself. */
#ifndef KI_METADATA_H
#define KI_METADATA_H

#include "node_entry.h"
#include "params.h"
#include "types.h"

/* One item as the iterator hands it out. */
typedef struct KtMetaDataEntry {
  KtString name;  /* metadata name */
  KtString param; /* parameter, or null for the node type itself */
  uint8_t type;   /* KI_TYPE_* */
  KtParamValue value;
} KtMetaDataEntry;

#ifdef __cplusplus
static_assert(sizeof(KtMetaDataEntry) == 40, "the metadata record is pinned for plug-ins");
#endif

typedef struct KtMetaDataIterator KtMetaDataIterator;

KI_BEGIN_DECLS

/* The store of a node type, for the set calls; null for a null entry. */
KI_VISIBLE KtMetaDataStore* KiNodeEntryGetMetaDataStore_private(const KtNodeEntry* entry);

/* Insert or replace one item: (store, parameter or null, name, value). The names are interned;
 * a STRING value is interned too, so the store never refers to the caller's text. A null name
 * is refused with an error. The KtString twins take the addresses of interned handles (and
 * KiMetaDataSetStrKtString its value still as text). */
KI_VISIBLE void KiMetaDataSetBool(KtMetaDataStore* mds, const char* param, const char* name, bool value);
KI_VISIBLE void KiMetaDataSetInt(KtMetaDataStore* mds, const char* param, const char* name, int value);
KI_VISIBLE void KiMetaDataSetFlt(KtMetaDataStore* mds, const char* param, const char* name, float value);
KI_VISIBLE void KiMetaDataSetPnt(KtMetaDataStore* mds, const char* param, const char* name, KtPoint value);
KI_VISIBLE void KiMetaDataSetVec(KtMetaDataStore* mds, const char* param, const char* name, KtVector value);
KI_VISIBLE void KiMetaDataSetPnt2(KtMetaDataStore* mds, const char* param, const char* name, KtPoint2 value);
KI_VISIBLE void KiMetaDataSetRGB(KtMetaDataStore* mds, const char* param, const char* name, KtRGB value);
KI_VISIBLE void KiMetaDataSetStr(KtMetaDataStore* mds, const char* param, const char* name,
                                 const char* value);
KI_VISIBLE void KiMetaDataSetBoolKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                          bool value);
KI_VISIBLE void KiMetaDataSetIntKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         int value);
KI_VISIBLE void KiMetaDataSetFltKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         float value);
KI_VISIBLE void KiMetaDataSetPntKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         KtPoint value);
KI_VISIBLE void KiMetaDataSetVecKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         KtVector value);
KI_VISIBLE void KiMetaDataSetPnt2KtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                          KtPoint2 value);
KI_VISIBLE void KiMetaDataSetRGBKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         KtRGB value);
KI_VISIBLE void KiMetaDataSetStrKtString(KtMetaDataStore* mds, KI_REF(KtString) param, KI_REF(KtString) name,
                                         const char* value);

/* Read one item of a node type: true, with the value written to out (exactly the width of
 * the type), when an item of that parameter, name and type exists; false, with out untouched,
 * otherwise. A string reads as the characters of the interned handle (null for a null one). */
KI_VISIBLE bool KiMetaDataGetBool(const KtNodeEntry* entry, const char* param, const char* name, bool* out);
KI_VISIBLE bool KiMetaDataGetInt(const KtNodeEntry* entry, const char* param, const char* name, int* out);
KI_VISIBLE bool KiMetaDataGetFlt(const KtNodeEntry* entry, const char* param, const char* name, float* out);
KI_VISIBLE bool KiMetaDataGetPnt(const KtNodeEntry* entry, const char* param, const char* name, KtPoint* out);
KI_VISIBLE bool KiMetaDataGetVec(const KtNodeEntry* entry, const char* param, const char* name,
                                 KtVector* out);
KI_VISIBLE bool KiMetaDataGetPnt2(const KtNodeEntry* entry, const char* param, const char* name,
                                  KtPoint2* out);
KI_VISIBLE bool KiMetaDataGetRGB(const KtNodeEntry* entry, const char* param, const char* name, KtRGB* out);
KI_VISIBLE bool KiMetaDataGetStr(const KtNodeEntry* entry, const char* param, const char* name,
                                 const char** out);
KI_VISIBLE bool KiMetaDataGetBoolKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                          KI_REF(KtString) name, bool* out);
KI_VISIBLE bool KiMetaDataGetIntKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, int* out);
KI_VISIBLE bool KiMetaDataGetFltKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, float* out);
KI_VISIBLE bool KiMetaDataGetPntKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, KtPoint* out);
KI_VISIBLE bool KiMetaDataGetVecKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, KtVector* out);
KI_VISIBLE bool KiMetaDataGetPnt2KtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                          KI_REF(KtString) name, KtPoint2* out);
KI_VISIBLE bool KiMetaDataGetRGBKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, KtRGB* out);
KI_VISIBLE bool KiMetaDataGetStrKtString(const KtNodeEntry* entry, KI_REF(KtString) param,
                                         KI_REF(KtString) name, const char** out);

/* An iterator over the visible items (names not beginning with '_') of one parameter, or of
 * the node type itself when param is null or "". Items come in the store's order, which is
 * stable within a process but not alphabetical. Null for a null entry. */
KI_VISIBLE KtMetaDataIterator* KiNodeEntryGetMetaDataIterator(const KtNodeEntry* entry, const char* param);
/* The next item, then advanced; null at the end or for a null iterator. The record belongs
 * to the iterator and is overwritten by the next call: copy what must outlive it. */
KI_VISIBLE const KtMetaDataEntry* KiMetaDataIteratorGetNext(KtMetaDataIterator* iter);
/* True at the end or for a null iterator. */
KI_VISIBLE bool KiMetaDataIteratorFinished(const KtMetaDataIterator* iter);
/* Frees the iterator; null is ignored. */
KI_VISIBLE void KiMetaDataIteratorDestroy(KtMetaDataIterator* iter);

/* Loads a .mtd file into the stores of the node types it names. True when the whole file was
 * read, also after header lines that were reported and skipped; false when the file cannot be
 * opened or read, or after a syntax error, which is logged with the file and line and ends the
 * load. Items read before a failure stay stored. Run it while no other thread installs node
 * types or reads the stores it writes. */
KI_VISIBLE bool KiMetaDataLoadFile(const char* filename);

KI_END_DECLS

#endif
