#pragma once

// GL constant names for the library's messages.

#include "platform/gl/QelGl.h"

#include <string>

namespace qel::gl {

// The name QelGl_stringForConstant gives a constant, for messages.
std::string constantName(GLenum constant);

}  // namespace qel::gl
