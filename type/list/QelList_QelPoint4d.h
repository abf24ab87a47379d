#pragma once

// The list of QelPoint4d elements (see QelListDeclare.h): the components of each point lie
// back to back in list order.

#include "type/list/QelListDeclare.h"
#include "type/QelPoint4d.h"

QEL_LIST_DECLARE(QelPoint4d)
QEL_LIST_DECLARE_COMPARISONS(QelPoint4d)
