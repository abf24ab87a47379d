#include "platform/QelValueOrigin.h"

namespace {
thread_local bool valuesFromAnotherProcess = false;
}

bool qelAreValuesFromAnotherProcess(void)
{
    return valuesFromAnotherProcess;
}

QelValuesFromAnotherProcessScope::QelValuesFromAnotherProcessScope(bool fromAnotherProcess)
    : earlier(valuesFromAnotherProcess)
{
    valuesFromAnotherProcess = fromAnotherProcess;
}

QelValuesFromAnotherProcessScope::~QelValuesFromAnotherProcessScope()
{
    valuesFromAnotherProcess = earlier;
}
