/*
 * Builds the list of four-dimensional points, handing the shared code plain values and the point
 * type's comparisons.
 */
#include "type/list/QelList_QelPoint4d.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelPoint4d, QelPoint4d_makeFromJson, QelPoint4d_getJson, QelPoint4d_getSummary> {
    static constexpr bool isHeap = false;
    // Whatever tolerance equality has is decided in QelPoint4d_areEqual, not here.
    static bool areEqual(QelPoint4d a, QelPoint4d b) { return QelPoint4d_areEqual(a, b); }
    static bool isLessThan(QelPoint4d a, QelPoint4d b) { return QelPoint4d_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelPoint4d, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelPoint4d)
