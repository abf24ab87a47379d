#include "type/list/QelList_QelReal.h"

#include "type/list/QelList.hh"

namespace {

// The tolerant equality (within 0.00001) and the exact order of reals.
struct Traits : qel::list::ElementProtocol<QelReal, QelReal_makeFromJson, QelReal_getJson, QelReal_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelReal a, QelReal b) { return QelReal_areEqual(a, b); }
    static bool isLessThan(QelReal a, QelReal b) { return QelReal_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelReal, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelReal)
