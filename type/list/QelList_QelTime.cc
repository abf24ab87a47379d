/*
 * Builds the list of times, including the comparisons, from functions of the time type.
 */
#include "type/list/QelList_QelTime.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelTime, QelTime_makeFromJson, QelTime_getJson, QelTime_getSummary> {
    static constexpr bool isHeap = false;
    // Times that differ even slightly are unequal here, unlike reals, which have a tolerance.
    static bool areEqual(QelTime a, QelTime b) { return QelTime_areEqual(a, b); }
    static bool isLessThan(QelTime a, QelTime b) { return QelTime_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelTime, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelTime)
