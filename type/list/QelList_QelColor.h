#pragma once

// The list of QelColor elements (see QelListDeclare.h): red, green, blue and alpha of each
// colour lie back to back in list order.

#include "type/QelColor.h"
#include "type/list/QelListDeclare.h"

QEL_LIST_DECLARE(QelColor)
QEL_LIST_DECLARE_COMPARISONS(QelColor)
