/*
 * Builds the integer list together with its comparisons, which the enumeration lists leave out
 * when their elements have no order.
 */
#include "type/list/QelList_QelInteger.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelInteger, QelInteger_makeFromJson, QelInteger_getJson,
                                           QelInteger_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelInteger a, QelInteger b) { return QelInteger_areEqual(a, b); }
    // The order is strict when QelInteger_isLessThan is: equal integers then give false both ways
    // round.
    static bool isLessThan(QelInteger a, QelInteger b) { return QelInteger_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelInteger, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelInteger)
