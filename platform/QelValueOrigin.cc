/*
 * Keeps one flag per thread, false at first; the setter returns the old value so that nested
 * scopes can restore it.
 */
#include "platform/QelValueOrigin.h"

namespace {
thread_local bool valuesFromAnotherProcess = false;
}

bool qelAreValuesFromAnotherProcess(void)
{
    return valuesFromAnotherProcess;
}

bool qelSetValuesFromAnotherProcess(bool fromAnotherProcess)
{
    bool earlier = valuesFromAnotherProcess;
    valuesFromAnotherProcess = fromAnotherProcess;
    return earlier;
}
