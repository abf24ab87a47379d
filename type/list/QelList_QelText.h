#pragma once

// The list of QelText elements (see QelListDeclare.h). The list holds one reference on
// every text in it; NULL elements are allowed and sort last.

#include "type/list/QelListDeclare.h"
#include "type/QelText.h"

QEL_LIST_DECLARE(QelText)
QEL_LIST_DECLARE_COMPARISONS(QelText)
