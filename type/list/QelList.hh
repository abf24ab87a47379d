#pragma once

// The typed-list template: every list type (QelList_QelReal, QelList_QelText, ...) is this
// one growable array, instantiated for its element type by a traits struct, with thin
// exported C wrappers named by the element type.
//
// Adding a list of a new element type T (say QelTime) takes two files and no change here:
//
// 1. type/list/QelList_QelTime.h, the C interface:
//
//        #pragma once
//        #include "type/list/QelListDeclare.h"
//        #include "type/QelTime.h"
//        QEL_LIST_DECLARE(QelTime)
//        QEL_LIST_DECLARE_COMPARISONS(QelTime)   // only if T has an equality and an order
//
// 2. type/list/QelList_QelTime.cc, the traits and the instantiation:
//
//        #include "type/list/QelList_QelTime.h"
//        #include "type/list/QelList.hh"
//        namespace {
//        struct Traits : qel::list::ElementProtocol<QelTime, QelTime_makeFromJson,
//                                                   QelTime_getJson, QelTime_getSummary> {
//            static constexpr bool isHeap = false;  // true: the list retains its elements
//            // Only with QEL_LIST_DEFINE_COMPARISONS:
//            static bool areEqual(QelTime a, QelTime b) { return QelTime_areEqual(a, b); }
//            static bool isLessThan(QelTime a, QelTime b) { return QelTime_isLessThan(a, b); }
//        };
//        }  // namespace
//        QEL_LIST_DEFINE(QelTime, Traits)
//        QEL_LIST_DEFINE_COMPARISONS(QelTime)
//
// The element must be trivially copyable (plain values, or pointers to heap-registered
// values with isHeap true); a value-initialised element (all zero) is what the slots that
// SetValue adds when it grows a list hold. The default element, which GetValue gives for
// a NULL or empty list, is the element type's _makeFromJson(NULL) (ElementProtocol's
// defaultValue; a traits struct may hide it with its own). The traits struct may add
// extra exported functions of its list type in its own .cc file (as the image list's
// interprocess forms). A list whose element functions render (the image list: its elements
// are read from JSON, published and compared through the image operations beside the
// renderer) lives with them in library/, and includes this template from there.
//
// Heap elements: the list holds exactly one reference on every element it holds (taken
// when an element enters, given back when it leaves); slots the list fills itself hold
// NULL with no reference; elements handed out are borrowed.

#include "platform/QelHeap.h"
#include "type/QelInteger.h"
#include "type/list/QelListDeclare.h"
#include "platform/QelLog.h"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace qel::list {

// The record behind a list handle: the contiguous elements, their number and the capacity.
template <class Element>
struct Record {
    Element *data = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;
};

// The element type's protocol functions that the list forms use.
template <class Element, Element (*MakeFromJson)(json_object *), json_object *(*GetJson)(Element),
          char *(*GetSummary)(Element)>
struct ElementProtocol {
    using ElementType = Element;
    static Element makeFromJson(json_object *json) { return MakeFromJson(json); }
    static json_object *getJson(Element value) { return GetJson(value); }
    static char *getSummary(Element value) { return GetSummary(value); }
    static Element defaultValue() { return MakeFromJson(nullptr); }
};

// The operations of one list type. Handle is the list type's record struct (derived from
// Record<Element>), which carries the names the heap registrations and log lines use.
template <class Traits, class Handle>
struct List {
    using Element = typename Traits::ElementType;
    static_assert(std::is_trivially_copyable_v<Element>);
    static_assert(std::is_base_of_v<Record<Element>, Handle>);

    // The largest element count whose storage size a pointer difference can hold.
    static constexpr uint64_t maxCount = (uint64_t)PTRDIFF_MAX / sizeof(Element);

    static void retain(Element value)
    {
        if constexpr (Traits::isHeap)
            QelRetain(value);
    }

    static void release(Element value)
    {
        if constexpr (Traits::isHeap)
            QelRelease(value);
    }

    static Handle *registered(const char *function, const char *variable, unsigned line)
    {
        Handle *list = new Handle();
        QelRegisterF(list, destroy, Handle::sourceName, line, function, variable);
        return list;
    }

    // Makes room for `wanted` elements, growing the capacity geometrically. False (with a
    // log line, and the list unchanged) when that many cannot be held.
    static bool reserve(Handle *list, uint64_t wanted, const char *function)
    {
        if (wanted <= list->capacity)
            return true;
        if (wanted > maxCount) {
            QelLog(Handle::sourceName, __LINE__, function,
                   "Error: Couldn't grow the list to %llu elements: that is more than a list can hold.",
                   (unsigned long long)wanted);
            return false;
        }
        uint64_t capacity = std::max<uint64_t>(wanted, list->capacity < 4 ? 4 : list->capacity * 2);
        capacity = std::min(capacity, maxCount);
        void *data = realloc(list->data, (size_t)capacity * sizeof(Element));
        if (!data) {
            QelLog(Handle::sourceName, __LINE__, function, "Error: Couldn't allocate a list of %llu elements.",
                   (unsigned long long)wanted);
            return false;
        }
        list->data = (Element *)data;
        list->capacity = capacity;
        return true;
    }

    // Position (from 0) of a 1-based index: 0 gives the first; past the end the last.
    static uint64_t clamped(const Handle *list, uint64_t index)
    {
        if (index > list->count)
            return list->count - 1;
        return index ? index - 1 : 0;
    }

    static Handle *create()
    {
        return registered(Handle::createName, "l", __LINE__);
    }

    static Handle *createWithCount(uint64_t count, Element value)
    {
        Handle *list = registered(Handle::createWithCountName, "l", __LINE__);
        if (!reserve(list, count, Handle::createWithCountName))
            return list;
        for (uint64_t i = 0; i < count; ++i) {
            list->data[i] = value;
            retain(value);
        }
        list->count = count;
        return list;
    }

    // A new list of the elements from `first` to `last` (0-based, inclusive), each retained.
    static Handle *copyRange(const Handle *list, uint64_t first, uint64_t last, const char *function)
    {
        Handle *copy = registered(function, "newList", __LINE__);
        uint64_t count = last - first + 1;
        if (!reserve(copy, count, function))
            return copy;
        memcpy((void *)copy->data, list->data + first, (size_t)count * sizeof(Element));
        copy->count = count;
        for (uint64_t i = 0; i < count; ++i)
            retain(copy->data[i]);
        return copy;
    }

    static Handle *copy(const Handle *list)
    {
        if (!list)
            return nullptr;
        if (!list->count)
            return registered(Handle::copyName, "newList", __LINE__);
        return copyRange(list, 0, list->count - 1, Handle::copyName);
    }

    static void destroy(void *record)
    {
        if (!record)
            return;
        Handle *list = static_cast<Handle *>(record);
        if constexpr (Traits::isHeap)
            removeAll(list);
        free(list->data);
        delete list;
    }

    static uint64_t getCount(const Handle *list)
    {
        return list ? list->count : 0;
    }

    static Element getValue(const Handle *list, uint64_t index)
    {
        if (!list || !list->count)
            return Traits::defaultValue();
        return list->data[clamped(list, index)];
    }

    static Element *getData(Handle *list)
    {
        return list && list->count ? list->data : nullptr;
    }

    static void setValue(Handle *list, Element value, uint64_t index, bool expand)
    {
        if (!list || (!expand && !list->count))
            return;
        uint64_t p = index ? index - 1 : 0;
        if (expand && p >= list->count) {
            if (p >= maxCount) {
                QelLog(Handle::sourceName, __LINE__, __func__,
                       "Error: Couldn't set the value at index %llu: that is more than a list can hold.",
                       (unsigned long long)index);
                return;
            }
            if (!reserve(list, p + 1, __func__))
                return;
            std::fill(list->data + list->count, list->data + p, Element{});
            list->data[p] = value;
            retain(value);
            list->count = p + 1;
            return;
        }
        p = clamped(list, index);
        retain(value);  // before the release, so that setting an element to itself keeps it
        Element replaced = list->data[p];
        list->data[p] = value;
        release(replaced);
    }

    static void insertValue(Handle *list, Element value, uint64_t index)
    {
        if (!list || !reserve(list, list->count + 1, __func__))
            return;
        uint64_t p = index > list->count ? list->count : (index ? index - 1 : 0);
        retain(value);
        memmove((void *)(list->data + p + 1), list->data + p, (size_t)(list->count - p) * sizeof(Element));
        list->data[p] = value;
        ++list->count;
    }

    static void prependValue(Handle *list, Element value)
    {
        insertValue(list, value, 1);
    }

    static void appendValue(Handle *list, Element value)
    {
        if (list)
            insertValue(list, value, list->count + 1);
    }

    static void exchangeValues(Handle *list, uint64_t indexA, uint64_t indexB)
    {
        if (!list || !list->count)
            return;
        std::swap(list->data[clamped(list, indexA)], list->data[clamped(list, indexB)]);
    }

    static void shuffle(Handle *list, double amount)
    {
        if (!list || !list->count)
            return;
        amount = amount > 0 ? amount : 0;  // NaN too
        if (!(amount < 1))
            amount = 1;
        for (uint64_t i = 0; (double)list->count * amount > (double)i && i < list->count; ++i) {
            uint64_t j = (uint64_t)QelInteger_random((QelInteger)i, (QelInteger)(list->count - 1));
            std::swap(list->data[i], list->data[j]);
        }
    }

    static void reverse(Handle *list)
    {
        if (list && list->count)
            std::reverse(list->data, list->data + list->count);
    }

    static Handle *subset(const Handle *list, int64_t start, int64_t length)
    {
        if (!list || !list->count)
            return nullptr;
        // Exact in 128 bits, whatever the arguments.
        __int128 first = (__int128)start - 1;
        __int128 last = (__int128)start + length - 2;
        if (first < 0)
            first = 0;
        if (last >= (__int128)list->count)
            last = (__int128)list->count - 1;
        if (first > last)
            return nullptr;
        return copyRange(list, (uint64_t)first, (uint64_t)last, Handle::subsetName);
    }

    static void removeAt(Handle *list, uint64_t p)
    {
        Element removed = list->data[p];
        memmove((void *)(list->data + p), list->data + p + 1, (size_t)(list->count - p - 1) * sizeof(Element));
        --list->count;
        release(removed);
    }

    static void removeFirstValue(Handle *list)
    {
        if (list && list->count)
            removeAt(list, 0);
    }

    static void removeLastValue(Handle *list)
    {
        if (list && list->count)
            removeAt(list, list->count - 1);
    }

    static void removeAll(Handle *list)
    {
        while (list && list->count)
            removeLastValue(list);
    }

    static void removeValue(Handle *list, uint64_t index)
    {
        if (list && index >= 1 && index <= list->count)
            removeAt(list, index - 1);
    }

    // Comparisons (only for element types with an equality and an order).

    static void sort(Handle *list)
    {
        // A stable merge sort stays within the array even when the order is not strict (NaN).
        if (list && list->count >= 2)
            std::stable_sort(list->data, list->data + list->count, Traits::isLessThan);
    }

    static Handle *removeDuplicates(const Handle *list)
    {
        if (!list || !list->count)
            return nullptr;
        Handle *unique = registered(Handle::removeDuplicatesName, "newList", __LINE__);
        if (!reserve(unique, list->count, Handle::removeDuplicatesName))
            return unique;
        for (uint64_t i = 0; i < list->count; ++i) {
            bool seen = false;
            for (uint64_t j = 0; j < unique->count && !seen; ++j)
                seen = Traits::areEqual(list->data[i], unique->data[j]);
            if (!seen)
                unique->data[unique->count++] = list->data[i];
        }
        for (uint64_t i = 0; i < unique->count; ++i)
            retain(unique->data[i]);
        return unique;
    }

    static bool areEqual(const Handle *a, const Handle *b)
    {
        if (a == b)
            return true;
        if (!a || !b || a->count != b->count)
            return false;
        for (uint64_t i = 0; i < a->count; ++i)
            if (!Traits::areEqual(a->data[i], b->data[i]))
                return false;
        return true;
    }

    static bool isLessThan(const Handle *a, const Handle *b)
    {
        if (!a || !b)
            return !a && b;
        if (a->count != b->count)
            return a->count < b->count;
        for (uint64_t i = 0; i < a->count; ++i) {
            if (Traits::isLessThan(a->data[i], b->data[i]))
                return true;
            if (Traits::isLessThan(b->data[i], a->data[i]))
                return false;
        }
        return false;
    }

    // JSON, text and summary forms.

    static Handle *makeFromJson(json_object *json)
    {
        Handle *list = create();
        if (!json_object_is_type(json, json_type_array))
            return list;
        size_t length = json_object_array_length(json);
        for (size_t i = 0; i < length; ++i)
            appendValue(list, Traits::makeFromJson(json_object_array_get_idx(json, i)));
        return list;
    }

    static json_object *getJson(const Handle *list)
    {
        json_object *array = json_object_new_array();
        for (uint64_t i = 0; list && i < list->count; ++i)
            json_object_array_add(array, Traits::getJson(list->data[i]));
        return array;
    }

    static Handle *makeFromString(const char *text)
    {
        return qel::type::makeFromString<Handle *>(text, makeFromJson);
    }

    static char *getString(const Handle *list)
    {
        return qel::type::stringFromJson(getJson(list));
    }

    // At most 20 items, and none after the one that takes the element summaries past 400
    // bytes; "<li>…</li>" stands for the rest.
    static char *getSummary(const Handle *list)
    {
        if (!list || !list->count)
            return strdup("(empty list)");
        std::string summary = "List containing " + std::to_string(list->count) + " item" +
                              (list->count == 1 ? "" : "s") + ": <ul>";
        uint64_t shown = 0;
        size_t bytes = 0;
        while (shown < list->count && shown < 20 && bytes <= 400) {
            char *item = Traits::getSummary(list->data[shown]);
            const char *text = item ? item : "";
            size_t length = strlen(text);
            if (strspn(text, " ") == length)
                summary += "<li>&nbsp;</li>";
            else
                summary.append("<li>").append(text).append("</li>");
            bytes += length;
            free(item);
            ++shown;
        }
        if (shown < list->count)
            summary += "<li>\xE2\x80\xA6</li>";
        summary += "</ul>";
        return strdup(summary.c_str());
    }
};

}  // namespace qel::list

// The record struct, module description and exported C functions of the list of T, whose
// declarations QEL_LIST_DECLARE(T) gives, over List<TRAITS, QelList_T_struct>.
#define QEL_LIST_DEFINE(T, TRAITS)                                                                \
    struct QelList_##T##_struct : qel::list::Record<T> {                                          \
        static constexpr const char *sourceName = "QelList_" #T;                                  \
        static constexpr const char *createName = "QelListCreate_" #T;                            \
        static constexpr const char *createWithCountName = "QelListCreateWithCount_" #T;          \
        static constexpr const char *copyName = "QelListCopy_" #T;                                \
        static constexpr const char *subsetName = "QelListSubset_" #T;                            \
        static constexpr const char *removeDuplicatesName = "QelListRemoveDuplicates_" #T;        \
    };                                                                                            \
    using QelList_##T##_operations = qel::list::List<TRAITS, QelList_##T##_struct>;               \
    const char *const QelList_##T##__moduleDetails =                                              \
        "{ \"title\" : \"List of " #T " elements\", \"keywords\" : [ ], \"version\" : \"1.0.0\", " \
        "\"dependencies\" : [ \"QelInteger\", \"" #T "\" ] }";                                    \
    QelList_##T QelListCreate_##T(void) { return QelList_##T##_operations::create(); }           \
    QelList_##T QelListCreateWithCount_##T(uint64_t count, T value)                               \
    {                                                                                             \
        return QelList_##T##_operations::createWithCount(count, value);                           \
    }                                                                                             \
    QelList_##T QelListCopy_##T(QelList_##T list) { return QelList_##T##_operations::copy(list); } \
    void QelListDestroy_##T(void *list) { QelList_##T##_operations::destroy(list); }              \
    uint64_t QelListGetCount_##T(QelList_##T list) { return QelList_##T##_operations::getCount(list); } \
    T QelListGetValue_##T(QelList_##T list, uint64_t index)                                       \
    {                                                                                             \
        return QelList_##T##_operations::getValue(list, index);                                   \
    }                                                                                             \
    T *QelListGetData_##T(QelList_##T list) { return QelList_##T##_operations::getData(list); }   \
    void QelListSetValue_##T(QelList_##T list, T value, uint64_t index, bool expand)              \
    {                                                                                             \
        QelList_##T##_operations::setValue(list, value, index, expand);                           \
    }                                                                                             \
    void QelListInsertValue_##T(QelList_##T list, T value, uint64_t index)                        \
    {                                                                                             \
        QelList_##T##_operations::insertValue(list, value, index);                                \
    }                                                                                             \
    void QelListPrependValue_##T(QelList_##T list, T value)                                       \
    {                                                                                             \
        QelList_##T##_operations::prependValue(list, value);                                      \
    }                                                                                             \
    void QelListAppendValue_##T(QelList_##T list, T value)                                        \
    {                                                                                             \
        QelList_##T##_operations::appendValue(list, value);                                       \
    }                                                                                             \
    void QelListExchangeValues_##T(QelList_##T list, uint64_t indexA, uint64_t indexB)            \
    {                                                                                             \
        QelList_##T##_operations::exchangeValues(list, indexA, indexB);                           \
    }                                                                                             \
    void QelListShuffle_##T(QelList_##T list, double amount)                                      \
    {                                                                                             \
        QelList_##T##_operations::shuffle(list, amount);                                          \
    }                                                                                             \
    void QelListReverse_##T(QelList_##T list) { QelList_##T##_operations::reverse(list); }        \
    QelList_##T QelListSubset_##T(QelList_##T list, int64_t start, int64_t length)                \
    {                                                                                             \
        return QelList_##T##_operations::subset(list, start, length);                             \
    }                                                                                             \
    void QelListRemoveFirstValue_##T(QelList_##T list)                                            \
    {                                                                                             \
        QelList_##T##_operations::removeFirstValue(list);                                         \
    }                                                                                             \
    void QelListRemoveLastValue_##T(QelList_##T list)                                             \
    {                                                                                             \
        QelList_##T##_operations::removeLastValue(list);                                          \
    }                                                                                             \
    void QelListRemoveAll_##T(QelList_##T list) { QelList_##T##_operations::removeAll(list); }    \
    void QelListRemoveValue_##T(QelList_##T list, uint64_t index)                                 \
    {                                                                                             \
        QelList_##T##_operations::removeValue(list, index);                                       \
    }                                                                                             \
    QelList_##T QelList_##T##_makeFromJson(json_object *json)                                     \
    {                                                                                             \
        return QelList_##T##_operations::makeFromJson(json);                                      \
    }                                                                                             \
    json_object *QelList_##T##_getJson(QelList_##T list) { return QelList_##T##_operations::getJson(list); } \
    char *QelList_##T##_getSummary(QelList_##T list)                                              \
    {                                                                                             \
        return QelList_##T##_operations::getSummary(list);                                        \
    }                                                                                             \
    QelList_##T QelList_##T##_makeFromString(const char *text)                                    \
    {                                                                                             \
        return QelList_##T##_operations::makeFromString(text);                                    \
    }                                                                                             \
    char *QelList_##T##_getString(QelList_##T list) { return QelList_##T##_operations::getString(list); } \
    void QelList_##T##_retain(QelList_##T list) { QelRetain(list); }                              \
    void QelList_##T##_release(QelList_##T list) { QelRelease(list); }

// The comparison-based operations of the list of T; its traits give areEqual and isLessThan.
#define QEL_LIST_DEFINE_COMPARISONS(T)                                                            \
    void QelListSort_##T(QelList_##T list) { QelList_##T##_operations::sort(list); }              \
    QelList_##T QelListRemoveDuplicates_##T(QelList_##T list)                                     \
    {                                                                                             \
        return QelList_##T##_operations::removeDuplicates(list);                                  \
    }                                                                                             \
    bool QelList_##T##_areEqual(QelList_##T a, QelList_##T b)                                     \
    {                                                                                             \
        return QelList_##T##_operations::areEqual(a, b);                                          \
    }                                                                                             \
    bool QelList_##T##_isLessThan(QelList_##T a, QelList_##T b)                                   \
    {                                                                                             \
        return QelList_##T##_operations::isLessThan(a, b);                                        \
    }
