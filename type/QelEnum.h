#pragma once

// Enumerated port types (QelTextCase, ...) are signed 32-bit values that may hold numbers
// outside their enumerators (which every operation on them handles). In C++ they get
// int32_t as their fixed underlying type, so that every such number is a valid value.
//
//     typedef QEL_ENUM(QelTextCase) { QelTextCase_LowercaseAll = 0, ... } QelTextCase;

#include <stdint.h>

#ifdef __cplusplus
#define QEL_ENUM(name) enum name : int32_t
#else
#define QEL_ENUM(name) enum name
#endif
