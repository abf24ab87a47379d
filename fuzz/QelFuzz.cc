/*
 * Swaps the log's sink for one that drops every line, unless an environment variable objects.
 */
#include "fuzz/QelFuzz.h"

#include "platform/QelLog.hh"

#include <stdlib.h>

namespace qel::fuzz {

void quietLog()
{
    const char *wanted = getenv("QEL_FUZZ_LOG");
    if (wanted && *wanted && strcmp(wanted, "0") != 0)
        return;
    qel::log::setSink([](const qel::log::Line &) {});
}

}  // namespace qel::fuzz
