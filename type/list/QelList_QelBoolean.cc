#include "type/list/QelList_QelBoolean.h"

#include "type/list/QelList.hh"

namespace {

// Any nonzero value counts as true in the order; equality compares the stored values.
struct Traits : qel::list::ElementProtocol<QelBoolean, QelBoolean_makeFromJson, QelBoolean_getJson,
                                           QelBoolean_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelBoolean a, QelBoolean b) { return QelBoolean_areEqual(a, b); }
    static bool isLessThan(QelBoolean a, QelBoolean b) { return QelBoolean_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelBoolean, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelBoolean)
