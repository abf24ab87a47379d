#pragma once

// The list of QelBoolean elements (see QelListDeclare.h).

#include "type/list/QelListDeclare.h"
#include "type/QelBoolean.h"

QEL_LIST_DECLARE(QelBoolean)
QEL_LIST_DECLARE_COMPARISONS(QelBoolean)
