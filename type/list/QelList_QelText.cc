/*
 * Builds the text list, the one here whose elements are references.
 */
#include "type/list/QelList_QelText.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelText, QelText_makeFromJson, QelText_getJson, QelText_getSummary> {
    // Must stay true, since the list holds references on its texts.
    static constexpr bool isHeap = true;
    static bool areEqual(QelText a, QelText b) { return QelText_areEqual(a, b); }
    // NULL gets no check here and is passed straight on.
    static bool isLessThan(QelText a, QelText b) { return QelText_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelText, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelText)
