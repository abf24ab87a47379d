#pragma once

// The list of QelInteger elements (see QelListDeclare.h).

#include "type/list/QelListDeclare.h"
#include "type/QelInteger.h"

QEL_LIST_DECLARE(QelInteger)
QEL_LIST_DECLARE_COMPARISONS(QelInteger)
