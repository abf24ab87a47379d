#pragma once

// The list of QelReal elements (see QelListDeclare.h).

#include "type/list/QelListDeclare.h"
#include "type/QelReal.h"

QEL_LIST_DECLARE(QelReal)
QEL_LIST_DECLARE_COMPARISONS(QelReal)
