/*
 * Builds the list functions for colour depths from the element's JSON and summary functions alone.
 */
#include "type/list/QelList_QelImageColorDepth.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelImageColorDepth, QelImageColorDepth_makeFromJson, QelImageColorDepth_getJson,
                                           QelImageColorDepth_getSummary> {
    static constexpr bool isHeap = false;
};

}  // namespace

// No comparison macro follows, because Traits offers neither equality nor order.
QEL_LIST_DEFINE(QelImageColorDepth, Traits)
