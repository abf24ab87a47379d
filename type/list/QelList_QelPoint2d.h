#pragma once

// The list of QelPoint2d elements (see QelListDeclare.h): the components of each point lie
// back to back in list order.

#include "type/list/QelListDeclare.h"
#include "type/QelPoint2d.h"

QEL_LIST_DECLARE(QelPoint2d)
QEL_LIST_DECLARE_COMPARISONS(QelPoint2d)
