#pragma once

// The list of QelImageColorDepth elements (see QelListDeclare.h). The element type has no order, so
// this list has no sort, duplicate removal or comparison.

#include "type/list/QelListDeclare.h"
#include "type/QelImageColorDepth.h"

QEL_LIST_DECLARE(QelImageColorDepth)
