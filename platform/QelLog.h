#pragma once

#include "platform/QelExport.h"

#include <stdbool.h>

QEL_C_BEGIN

// Writes one printf-style line to standard error: the elapsed time, the caller's file,
// line and function, then the message. Thread-safe; each line is one write.
void QelLog(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs the current call stack, one frame a line.
void QelLog_backtrace(void);

// Whether debug-only messages are wanted: the environment variable QEL_DEBUG is set to
// something other than "" or "0".
bool QelIsDebugEnabled(void);

// Seconds since the process started, on a clock that never goes back.
double QelLogGetElapsedTime(void);

QEL_C_END
