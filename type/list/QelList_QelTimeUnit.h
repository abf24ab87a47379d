#pragma once

// The list of QelTimeUnit elements (see QelListDeclare.h). Units order by length, the
// shorter first.

#include "type/list/QelListDeclare.h"
#include "type/QelTimeUnit.h"

QEL_LIST_DECLARE(QelTimeUnit)
QEL_LIST_DECLARE_COMPARISONS(QelTimeUnit)
