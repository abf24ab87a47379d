/*
 * Builds the list functions for colours out of the shared list code, which reaches the colour type
 * through Traits.
 */
#include "type/list/QelList_QelColor.h"

#include "type/list/QelList.hh"

namespace {

// The unnamed namespace keeps this Traits apart from the same-named structs in other list sources.
struct Traits : qel::list::ElementProtocol<QelColor, QelColor_makeFromJson, QelColor_getJson, QelColor_getSummary> {
    static constexpr bool isHeap = false;
    static bool areEqual(QelColor a, QelColor b) { return QelColor_areEqual(a, b); }
    static bool isLessThan(QelColor a, QelColor b) { return QelColor_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelColor, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelColor)
