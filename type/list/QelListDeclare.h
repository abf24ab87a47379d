#pragma once

// Declarations of a typed list's C interface, for the per-type list headers
// (QelList_QelReal.h, ...). QEL_LIST_DECLARE(T) declares, for the element type T:
//
//   QelList_T                          handle of a heap-registered list; NULL reads as empty
//   QelList_T__moduleDetails           the list type's module description (JSON text)
//   QelListCreate_T()                  new empty list, no reference held
//   QelListCreateWithCount_T(n, v)     new list of n copies of v
//   QelListCopy_T(list)                new list of the same elements; NULL for NULL
//   QelListDestroy_T(record)           the destroy function the heap calls
//   QelListGetCount_T(list)            number of elements (0 for NULL)
//   QelListGetValue_T(list, i)         element i (from 1; 0 gives the first, past the end the
//                                      last; the type's default for NULL or empty), borrowed
//   QelListGetData_T(list)             the contiguous elements, borrowed; NULL when empty
//   QelListSetValue_T(list, v, i, e)   replaces element i (past the end: the last), or with e
//                                      true grows the list to hold v at i
//   QelListInsertValue_T(list, v, i)   v takes position i (0 and 1: the front; past the
//                                      end: appended)
//   QelListPrependValue_T, QelListAppendValue_T (list, v)
//   QelListExchangeValues_T(list, i, j) swaps two elements (indices clamped as GetValue's)
//   QelListShuffle_T(list, amount)     partial shuffle: 0 nothing, 1 a full shuffle
//   QelListReverse_T(list)
//   QelListSubset_T(list, start, n)    new list of positions start .. start + n - 1 within
//                                      the list, or NULL when that holds nothing
//   QelListRemoveFirstValue_T, QelListRemoveLastValue_T, QelListRemoveAll_T (list)
//   QelListRemoveValue_T(list, i)      removes element i; nothing for 0 or past the end
//   QelList_T_makeFromJson, _makeFromString, _getJson, _getString, _getSummary, _retain,
//   _release                           the type protocol (JSON arrays of the elements' forms)
//
// QEL_LIST_DECLARE_COMPARISONS(T) adds, for element types with an order and equality:
//   QelListSort_T(list), QelListRemoveDuplicates_T(list), QelList_T_areEqual(a, b),
//   QelList_T_isLessThan(a, b)
//
// Lists of heap elements hold one reference on each element they hold. No operation
// reports an error; none takes a lock.

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

#define QEL_LIST_DECLARE(T)                                                                      \
    typedef struct QelList_##T##_struct *QelList_##T;                                            \
    QEL_C_BEGIN                                                                                  \
    extern const char *const QelList_##T##__moduleDetails;                                       \
    QelList_##T QelListCreate_##T(void);                                                         \
    QelList_##T QelListCreateWithCount_##T(uint64_t count, T value);                             \
    QelList_##T QelListCopy_##T(QelList_##T list);                                               \
    void QelListDestroy_##T(void *list);                                                         \
    uint64_t QelListGetCount_##T(QelList_##T list);                                              \
    T QelListGetValue_##T(QelList_##T list, uint64_t index);                                     \
    T *QelListGetData_##T(QelList_##T list);                                                     \
    void QelListSetValue_##T(QelList_##T list, T value, uint64_t index, bool expand);            \
    void QelListInsertValue_##T(QelList_##T list, T value, uint64_t index);                      \
    void QelListPrependValue_##T(QelList_##T list, T value);                                     \
    void QelListAppendValue_##T(QelList_##T list, T value);                                      \
    void QelListExchangeValues_##T(QelList_##T list, uint64_t indexA, uint64_t indexB);          \
    void QelListShuffle_##T(QelList_##T list, double amount);                                    \
    void QelListReverse_##T(QelList_##T list);                                                   \
    QelList_##T QelListSubset_##T(QelList_##T list, int64_t start, int64_t length);              \
    void QelListRemoveFirstValue_##T(QelList_##T list);                                          \
    void QelListRemoveLastValue_##T(QelList_##T list);                                           \
    void QelListRemoveAll_##T(QelList_##T list);                                                 \
    void QelListRemoveValue_##T(QelList_##T list, uint64_t index);                               \
    QelList_##T QelList_##T##_makeFromJson(struct json_object *json);                            \
    struct json_object *QelList_##T##_getJson(QelList_##T list);                                 \
    char *QelList_##T##_getSummary(QelList_##T list);                                            \
    QelList_##T QelList_##T##_makeFromString(const char *text);                                  \
    char *QelList_##T##_getString(QelList_##T list);                                             \
    void QelList_##T##_retain(QelList_##T list);                                                 \
    void QelList_##T##_release(QelList_##T list);                                                \
    QEL_C_END

#define QEL_LIST_DECLARE_COMPARISONS(T)                                                          \
    QEL_C_BEGIN                                                                                  \
    void QelListSort_##T(QelList_##T list);                                                      \
    QelList_##T QelListRemoveDuplicates_##T(QelList_##T list);                                   \
    bool QelList_##T##_areEqual(QelList_##T a, QelList_##T b);                                   \
    bool QelList_##T##_isLessThan(QelList_##T a, QelList_##T b);                                 \
    QEL_C_END
