#pragma once

// Names that other images look up or link against (the C entry points and globals of
// the system) are exported from libqel.so and the program; everything else is hidden.
#define QEL_EXPORTED __attribute__((visibility("default")))

#ifdef __cplusplus
#define QEL_EXPORT extern "C" QEL_EXPORTED
#define QEL_C_BEGIN extern "C" { _Pragma("GCC visibility push(default)")
#define QEL_C_END _Pragma("GCC visibility pop") }
#else
#define QEL_EXPORT QEL_EXPORTED
#define QEL_C_BEGIN _Pragma("GCC visibility push(default)")
#define QEL_C_END _Pragma("GCC visibility pop")
#endif
