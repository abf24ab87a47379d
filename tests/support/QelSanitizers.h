#pragma once

// Whether this build runs under the address or thread sanitizer. Tests whose many rounds
// show nothing more under a sanitizer than a few do (the memory bounds they check are left
// out there) run fewer rounds in those builds, which run every process several times slower.

namespace qeltest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `plain` rounds, or `sanitized` rounds in a sanitizer build.
constexpr int rounds(int plain, int sanitized)
{
    return kSanitized ? sanitized : plain;
}

}  // namespace qeltest
