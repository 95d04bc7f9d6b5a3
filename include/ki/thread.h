/* Critical sections and threads for hosts and plug-ins. */
#ifndef KI_THREAD_H
#define KI_THREAD_H

#include <pthread.h>

#include "types.h"

KI_BEGIN_DECLS

/* Allocates a plain mutex into *cs; returns the initialisation result (0 on success).
 * On allocation failure it logs an error and leaves *cs null. */
KI_VISIBLE int KiCritSecInit(KtCritSec* cs);
/* The same with a recursive mutex, which one thread may enter several times. */
KI_VISIBLE int KiCritSecInitRecursive(KtCritSec* cs);
/* Destroys and frees the mutex and clears *cs; a null handle is left alone. */
KI_VISIBLE void KiCritSecClose(KtCritSec* cs);
/* Locks and unlocks; they return the results of the underlying calls. */
KI_VISIBLE int KiCritSecEnter(KtCritSec* cs);
KI_VISIBLE int KiCritSecLeave(KtCritSec* cs);

/* Starts a joinable thread running fn(data); threads inherit the processor set that pinned
 * renders captured. Returns 0 when the thread cannot be made. */
KI_VISIBLE pthread_t KiThreadCreate(void* (*fn)(void*), void* data);
/* Joins the thread and returns the join result. */
KI_VISIBLE int KiThreadWait(pthread_t thread);
/* Nothing to release after the join; kept for symmetry. */
KI_VISIBLE void KiThreadClose(pthread_t thread);
/* The calling thread's id. */
KI_VISIBLE pthread_t KiThreadSelf(void);

KI_END_DECLS

#endif
