/*
 * Builds the list of two-dimensional points, with both comparison rules left to the point type.
 */
#include "type/list/QelList_QelPoint2d.h"

#include "type/list/QelList.hh"

namespace {

// The template arguments are positional: make from JSON, get JSON, then summary.
struct Traits : qel::list::ElementProtocol<QelPoint2d, QelPoint2d_makeFromJson, QelPoint2d_getJson, QelPoint2d_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelPoint2d a, QelPoint2d b) { return QelPoint2d_areEqual(a, b); }
    static bool isLessThan(QelPoint2d a, QelPoint2d b) { return QelPoint2d_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelPoint2d, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelPoint2d)
