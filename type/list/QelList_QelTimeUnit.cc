/*
 * Builds the time unit list, which has comparisons because units, unlike text cases, have an
 * order.
 */
#include "type/list/QelList_QelTimeUnit.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelTimeUnit, QelTimeUnit_makeFromJson, QelTimeUnit_getJson,
                                           QelTimeUnit_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelTimeUnit a, QelTimeUnit b) { return QelTimeUnit_areEqual(a, b); }
    // True when a is the shorter unit, so an ascending sort runs from short to long.
    static bool isLessThan(QelTimeUnit a, QelTimeUnit b) { return QelTimeUnit_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelTimeUnit, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelTimeUnit)
