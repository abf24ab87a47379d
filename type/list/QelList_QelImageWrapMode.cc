/*
 * Builds the wrap mode list, whose elements can be read from JSON, written and summarised but not
 * compared.
 */
#include "type/list/QelList_QelImageWrapMode.h"

#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelImageWrapMode, QelImageWrapMode_makeFromJson, QelImageWrapMode_getJson,
                                           QelImageWrapMode_getSummary> {
    // Wrap modes are stored as plain values, not references.
    static constexpr bool isHeap = false;
};

}  // namespace

QEL_LIST_DEFINE(QelImageWrapMode, Traits)
