#pragma once

// The list of QelBoolean elements (see QelListDeclare.h).

#include "QelListDeclare.h"
#include "QelBoolean.h"

QEL_LIST_DECLARE(QelBoolean)
QEL_LIST_DECLARE_COMPARISONS(QelBoolean)
