#include "QelRuntimeState.h"

#include "QelRuntimePersistentState.h"

QelRuntimeState::QelRuntimeState() {}

QelRuntimeState::~QelRuntimeState()
{
    delete persistentState;
}
