/*
 * Defines the QelImage list from a traits struct that gives the shared list code its JSON,
 * summary, equality and order functions, then adds the interprocess form, whose text is built from
 * its JSON array.
 */
#include "library/QelList_QelImage.h"

#include "library/QelImageComparisons.h"
#include "library/QelImageJson.h"
#include "type/list/QelList.hh"

namespace {

struct Traits : qel::list::ElementProtocol<QelImage, QelImage_makeFromJson, QelImage_getJson, QelImage_getSummary> {
    static constexpr bool isHeap = true;
    static bool areEqual(QelImage a, QelImage b) { return QelImage_areEqual(a, b); }
    static bool isLessThan(QelImage a, QelImage b) { return QelImage_isLessThan(a, b); }
};

}  // namespace

QEL_LIST_DEFINE(QelImage, Traits)
QEL_LIST_DEFINE_COMPARISONS(QelImage)

json_object *QelList_QelImage_getInterprocessJson(QelList_QelImage list)
{
    json_object *array = json_object_new_array();
    // List indexes start at 1, so the loop includes `count`. The array takes over each element's
    // reference, so nothing is released here; a C NULL is stored as a JSON null, which keeps
    // positions aligned with the list.
    for (uint64_t i = 1, count = QelListGetCount_QelImage(list); i <= count; ++i)
        json_object_array_add(array, QelImage_getInterprocessJson(QelListGetValue_QelImage(list, i)));
    return array;
}

char *QelList_QelImage_getInterprocessString(QelList_QelImage list)
{
    return qel::type::stringFromJson(QelList_QelImage_getInterprocessJson(list));
}
