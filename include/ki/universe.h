/* The open universe as a host or plug-in sees it: the options node, the render camera, the
 * scene bounds, iterators over nodes, node types and AOVs, and the flush of cached data. */
#ifndef KI_UNIVERSE_H
#define KI_UNIVERSE_H

#include "node_entry.h"
#include "types.h"

/* Bits of KiUniverseCacheFlush. */
#define KI_CACHE_TEXTURE 0x01         /* files of the texture cache whose source changed */
#define KI_CACHE_RESERVED 0x02        /* no effect */
#define KI_CACHE_HAIR_DIFFUSE 0x04    /* the direct-diffuse caches of curves shapes */
#define KI_CACHE_SKYDOME 0x08         /* the prepared importance maps of skydome lights */
#define KI_CACHE_IMPORTANCE_MAPS 0x10 /* the importance maps of textured lights */
#define KI_CACHE_ALL 0x1F

typedef struct KtNodeIterator KtNodeIterator;
typedef struct KtNodeEntryIterator KtNodeEntryIterator;
typedef struct KtAOVIterator KtAOVIterator;

/* One registered AOV as the AOV iterator reports it. */
typedef struct KtAOVEntry {
  KtString name;       /* interned */
  uint8_t type;        /* KI_TYPE_* */
  uint32_t blend_mode; /* KI_AOV_BLEND_* */
} KtAOVEntry;

KI_BEGIN_DECLS

/* True while a session is open. Also during a render. */
KI_VISIBLE bool KiUniverseIsActive(void);
/* The options node; null without a session. Also during a render. */
KI_VISIBLE KtNode* KiUniverseGetOptions(void);
/* The node in the options' "camera" when it is a camera; null otherwise. Also during a render,
 * which moves the camera from pass to pass when its outputs name several cameras. */
KI_VISIBLE KtNode* KiUniverseGetCamera(void);
/* The bounds of the scene once a render has initialised it; the zero box before and without a
 * session. */
KI_VISIBLE KtBBox KiUniverseGetSceneBounds(void);
/* Drops the cached data named by the KI_CACHE_* bits, rebuilt on next use. Any thread may call
 * it at any time. During a render the texture flush waits for the render's end, nothing else is
 * flushed, and the result is false; true otherwise. */
KI_VISIBLE bool KiUniverseCacheFlush(int flags);

/* Iterators walk the universe as it is: do not create or destroy nodes or install node types
 * while one is open. Every call takes a null iterator: it is finished and yields nothing. */

/* The nodes whose kind has a bit in common with the mask (KI_NODE_*), in creation order; the
 * mask KI_NODE_LIGHT walks the light list. Null without a session; free with the destroy call. */
KI_VISIBLE KtNodeIterator* KiUniverseGetNodeIterator(uint32_t node_mask);
KI_VISIBLE KtNode* KiNodeIteratorGetNext(KtNodeIterator* iter);
KI_VISIBLE bool KiNodeIteratorFinished(KtNodeIterator* iter);
KI_VISIBLE void KiNodeIteratorDestroy(KtNodeIterator* iter);

/* The installed node types whose kind has a bit in common with the mask. Null without a session. */
KI_VISIBLE KtNodeEntryIterator* KiUniverseGetNodeEntryIterator(int node_mask);
KI_VISIBLE KtNodeEntry* KiNodeEntryIteratorGetNext(KtNodeEntryIterator* iter);
KI_VISIBLE bool KiNodeEntryIteratorFinished(KtNodeEntryIterator* iter);
KI_VISIBLE void KiNodeEntryIteratorDestroy(KtNodeEntryIterator* iter);

/* The registered AOVs in the registry's order. The entry returned belongs to the iterator and
 * holds until the next call or the destroy. Null without a session. */
KI_VISIBLE KtAOVIterator* KiUniverseGetAOVIterator(void);
KI_VISIBLE const KtAOVEntry* KiAOVIteratorGetNext(KtAOVIterator* iter);
KI_VISIBLE bool KiAOVIteratorFinished(KtAOVIterator* iter);
KI_VISIBLE void KiAOVIteratorDestroy(KtAOVIterator* iter);

KI_END_DECLS

#endif
