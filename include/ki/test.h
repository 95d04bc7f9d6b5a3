/* The library's built-in self-tests. */
#ifndef KI_TEST_H
#define KI_TEST_H

#include "types.h"

KI_BEGIN_DECLS

/* Runs every suite on the calling thread, reports on standard output, and returns true when
 * every assertion held. Ends any session that the host has open. */
KI_VISIBLE bool KiTest(void);

KI_END_DECLS

#endif
