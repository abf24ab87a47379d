/*
 * Builds the text case list with JSON and summary support only, so its traits need no comparison
 * functions.
 */
#include "type/list/QelList_QelTextCase.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelTextCase, QelTextCase_makeFromJson, QelTextCase_getJson,
                                           QelTextCase_getSummary> {
    static constexpr bool isHeap = false;
};

}  // namespace

QEL_LIST_DEFINE(QelTextCase, Traits)
