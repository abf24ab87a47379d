/*
 * Builds the list of three-dimensional points by plugging the point type's own functions into the
 * shared list code.
 */
#include "type/list/QelList_QelPoint3d.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelPoint3d, QelPoint3d_makeFromJson, QelPoint3d_getJson, QelPoint3d_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelPoint3d a, QelPoint3d b) { return QelPoint3d_areEqual(a, b); }
    // A change to QelPoint3d_isLessThan also changes the order this list uses.
    static bool isLessThan(QelPoint3d a, QelPoint3d b) { return QelPoint3d_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelPoint3d, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelPoint3d)
