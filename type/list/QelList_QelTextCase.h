#pragma once

// The list of QelTextCase elements (see QelListDeclare.h). Text cases have no order, so
// this list has no sort, duplicate removal or comparison.

#include "type/list/QelListDeclare.h"
#include "type/QelTextCase.h"

QEL_LIST_DECLARE(QelTextCase)
