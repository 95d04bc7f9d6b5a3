/* The log: messages of the library, hosts and plug-ins, and where they go. */
#ifndef KI_MSG_H
#define KI_MSG_H

#include "types.h"

/* Message masks and line options of the console and log-file flag words. A line is written
 * where the flag word holds every bit of the message's mask. */
#define KI_LOG_NONE 0x0000
#define KI_LOG_INFO 0x0001
#define KI_LOG_WARNINGS 0x0002
#define KI_LOG_ERRORS 0x0004
#define KI_LOG_DEBUG 0x0008
#define KI_LOG_STATS 0x0010
#define KI_LOG_LOADING 0x0020
#define KI_LOG_PLUGINS 0x0040
#define KI_LOG_PROGRESS 0x0080
#define KI_LOG_NAN 0x0100
#define KI_LOG_TIMESTAMP 0x0200
#define KI_LOG_BACKTRACE 0x0400
#define KI_LOG_MEMORY 0x0800
#define KI_LOG_COLOR 0x1000
#define KI_LOG_ALL 0x1fff

#define KI_SEVERITY_INFO 0
#define KI_SEVERITY_WARNING 1
#define KI_SEVERITY_ERROR 2
#define KI_SEVERITY_FATAL 3

/* Receives every message that passes the flags: (mask, severity, text, indent). */
typedef void (*KtMsgCallback)(uint32_t mask, int severity, const char* text, int indent);

KI_BEGIN_DECLS

/* printf-style messages. Without a session they wait in a backlog that the first message of a
 * later session delivers. Warnings and errors print at most a few times per format. Any thread
 * may log, also during a render. */
KI_VISIBLE void KiMsgInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
KI_VISIBLE void KiMsgDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
KI_VISIBLE void KiMsgWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
KI_VISIBLE void KiMsgError(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Logs an error and, when the flags let it through, aborts the process after the callback. */
KI_VISIBLE void KiMsgFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The setters do nothing without a session. */
/* Opens the log file, truncating it, once a session: a null or empty path, a second call and a
 * failed open leave the log file as it was. */
KI_VISIBLE void KiMsgSetLogFileName(const char* path);
/* The flag words (KI_LOG_*) of the log file and of the console. */
KI_VISIBLE void KiMsgSetLogFileFlags(int flags);
KI_VISIBLE void KiMsgSetConsoleFlags(int flags);
/* How often one warning or error format is printed before a notice silences it; a negative
 * count prints every one. */
KI_VISIBLE void KiMsgSetMaxWarnings(int max);
/* Replaces the callback that receives every message passing the flags; null silences all
 * output. The reset restores the library's own callback. The callback must return (not leave
 * by longjmp): the call that logged would otherwise never end, as session.h says. */
KI_VISIBLE void KiMsgSetCallback(KtMsgCallback callback);
KI_VISIBLE void KiMsgResetCallback(void);
/* Adds tabinc (which may be negative) to the indent of every thread's messages. */
KI_VISIBLE void KiMsgTab(int tabinc);

/* Used memory of the process in bytes; milliseconds since session begin (0 outside one). */
KI_VISIBLE uint64_t KiMsgUtilGetUsedMemory(void);
KI_VISIBLE int64_t KiMsgUtilGetElapsedTime(void);

KI_END_DECLS

#endif
