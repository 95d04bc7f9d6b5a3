/* Sessions and renders: a host opens a session, builds a scene, renders, and closes it. */
#ifndef KI_SESSION_H
#define KI_SESSION_H

#include "types.h"

/* Render modes. */
#define KI_RENDER_MODE_IMAGE 0 /* render the image */
#define KI_RENDER_MODE_FREE 1  /* prepare the scene and stop */

/* Results of KiRender. */
#define KI_SUCCESS 0
#define KI_RENDER_ABORTED 1
#define KI_RENDER_NO_CAMERA 3
#define KI_RENDER_NOT_A_CAMERA 4
#define KI_RENDER_BAD_REGION 6
#define KI_RENDER_INTERRUPTED 9
#define KI_RENDER_SCENE_DISCARDED 10
#define KI_RENDER_NO_OUTPUTS 11
/* An output file could not be written; when the options abort on error, the render stopped on
 * that error. */
#define KI_RENDER_OUTPUT_FAILED 12
#define KI_ERROR (-1)

/* The host's render callback: (stage, bucket index, bucket count, bucket corners, corner to fill).
 * A corner is a pair of ints, the top-left pixel of a bucket. Like every callback the library
 * makes (log, drivers, procedurals), it must return: one that leaves by longjmp leaves the
 * library inside a call for good, and every later KiRender and KiEnd is refused. */
typedef void (*KtRenderCallback)(int stage, int bucket, int bucket_count, const int* corners, int* corner);

KI_BEGIN_DECLS

/* Opens the session. A second call while one is open warns and does nothing. When memory or
 * threads run out it logs why and opens nothing: KiUniverseIsActive stays false, and a later
 * call may try again.
 *
 * A host thread that calls into the library needs a stack of at least 64 KiB, more the stack
 * that the callbacks it is handed (log, render, drivers, procedurals) use; the library's own
 * threads have stacks of their own.
 *
 * After fork, a child of a process whose session is open should only call exec or _exit: it has
 * none of the session's threads, so KiRender and KiEnd refuse there at once with an error and
 * KI_ERROR, and the session is not ended at its exit. A child that calls exit() runs the exit
 * handlers of every library in the process, some of which the image library brings and which
 * can hang in a forked child whatever this library does. */
KI_VISIBLE void KiBegin(void);
/* Closes the session: destroys every node, stops the threads, unloads plug-ins and closes the log.
 * Without an open session it warns and does nothing. During a render (from another thread, the
 * render callback, or a driver's or a shader's method) it is refused with the error "KiEnd(): a
 * render is already in progress" and the session stays open: stop the render with
 * KiRenderAbort, wait for KiRender to return, then end the session. */
KI_VISIBLE void KiEnd(void);

/* Renders in the given mode; returns one of the results above, or KI_ERROR without a session.
 * A render that runs out of memory or threads says so in the log and returns KI_ERROR; so is a
 * mode other than the two above refused, with the error "KiRender(): <mode> is no render mode".
 *
 * While KiRender runs on one thread, other threads of the host may make only these calls, each
 * marked "during a render" where it is declared: KiRendering, KiRenderAbort, KiRenderInterrupt
 * (this header); KiUniverseIsActive, KiUniverseGetOptions, KiUniverseGetCamera and
 * KiUniverseCacheFlush (universe.h); KiNodeGetName, KiNodeLookUpByName and the parameter
 * getters KiNodeGet* on the options node (node.h); the messages KiMsgInfo, KiMsgWarning,
 * KiMsgError and KiMsgDebug (msg.h).
 *
 * The calls that change the scene or the session are refused while a render runs, from any
 * thread and also from inside the render (its callback, a driver's or a shader's method), with
 * the error "<call>(): a render is already in progress", and change nothing: KiRender itself
 * (which returns KI_ERROR at once), KiEnd, KiKSFLoad, KiKSFWrite, KiLoadPlugin(s), KiTest, the
 * node calls KiNode, KiNodeClone, KiNodeDestroy (with the warning node.h gives), KiNodeReset,
 * KiNodeResetParameter, KiNodeDeclare, KiNodeLink, KiNodeLinkOutput, KiNodeUnlink, every
 * KiNodeSet* setter, KiNodeSetAttributes and KiNodeSetDisabled (node.h, link.h, user_params.h),
 * KiNodeEntryInstall and KiNodeEntryUninstall (node_entry.h), and KiMetaDataLoadFile and the
 * KiMetaDataSet* calls (metadata.h). Like every error, the refusal stops the render when the
 * options' "abort_on_error" is on. The initialise, update and finish methods of nodes and the
 * expansion of procedurals may still make these calls, as they may outside a render. A render
 * started while such a call runs on another thread begins when that call returns. */
KI_VISIBLE int KiRender(int mode);
/* True while a render is in progress; safe from any thread, also during a render. */
KI_VISIBLE bool KiRendering(void);
/* Asks a running render to stop as aborted; the first request of a render wins. Made from
 * another thread during a render. */
KI_VISIBLE void KiRenderAbort(void);
/* Asks a running render to stop as interrupted; the first request of a render wins. Made
 * from another thread during a render. */
KI_VISIBLE void KiRenderInterrupt(void);
/* Installs the host's render callback for later renders of this session; null removes it. */
KI_VISIBLE void KiRenderSetCallback(KtRenderCallback callback);

KI_END_DECLS

#endif
