#pragma once

// The list of QelPoint3d elements (see QelListDeclare.h): the components of each point lie
// back to back in list order.

#include "type/list/QelListDeclare.h"
#include "type/QelPoint3d.h"

QEL_LIST_DECLARE(QelPoint3d)
QEL_LIST_DECLARE_COMPARISONS(QelPoint3d)
