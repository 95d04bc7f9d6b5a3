/* What the library is, whether a plug-in fits it, and the name the host gives itself. */
#ifndef KI_VERSION_H
#define KI_VERSION_H

#include "types.h"

#define KI_VERSION_ARCH "4"
#define KI_VERSION_MAJOR "2"
#define KI_VERSION_MINOR "10"
#define KI_VERSION_FIX "0"
#define KI_VERSION "4.2.10.0"

KI_BEGIN_DECLS

/* Writes the four components into the buffers that are not null (minor needs three bytes,
 * the others two) and returns the whole version text. */
KI_VISIBLE const char* KiGetVersion(char* arch, char* major, char* minor, char* fix);
/* The compiler, C library and image library the library was built with, and the build stamp. */
KI_VISIBLE const char* KiGetCompileOptions(void);
/* "Kivrel <version> <compile options>". */
KI_VISIBLE const char* KiGetVersionInfo(void);
/* True when a plug-in built against interface arch.major.minor can be loaded. */
KI_VISIBLE bool KiCheckAPIVersion(const char* arch, const char* major, const char* minor);
/* Names the host application in the log header and in written scene files; null is ignored. */
KI_VISIBLE void KiSetAppString(const char* name);

KI_END_DECLS

#endif
