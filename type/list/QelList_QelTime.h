#pragma once

// The list of QelTime elements (see QelListDeclare.h). Times compare exactly.

#include "type/list/QelListDeclare.h"
#include "type/QelTime.h"

QEL_LIST_DECLARE(QelTime)
QEL_LIST_DECLARE_COMPARISONS(QelTime)
