// Every value type's readers of text and JSON, one table: the first byte picks the type (and
// how its value is read), the rest is the text. Whatever is read must go through the type's
// other forms (text, JSON, summary, comparisons, retain and release) without a fault or a leak,
// and the text form must read back as itself: a value written out and read again is the same
// value.

#include "fuzz/QelFuzz.h"

#include "type/QelBoolean.h"
#include "type/QelColor.h"
#include "type/QelImageColorDepth.h"
#include "type/QelImageWrapMode.h"
#include "type/QelInteger.h"
#include "type/QelMesh.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"
#include "type/QelReal.h"
#include "type/QelShader.h"
#include "type/QelText.h"
#include "type/QelTextCase.h"
#include "type/QelTime.h"
#include "type/QelTimeUnit.h"
#include "type/QelTransform.h"
#include "type/QelTransform2d.h"
#include "platform/QelValueOrigin.h"
#include "type/list/QelList_QelBoolean.h"
#include "type/list/QelList_QelColor.h"
#include "type/list/QelList_QelImageColorDepth.h"
#include "type/list/QelList_QelImageWrapMode.h"
#include "type/list/QelList_QelInteger.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelPoint3d.h"
#include "type/list/QelList_QelPoint4d.h"
#include "type/list/QelList_QelReal.h"
#include "type/list/QelList_QelText.h"
#include "type/list/QelList_QelTextCase.h"
#include "type/list/QelList_QelTime.h"
#include "type/list/QelList_QelTimeUnit.h"

#include <json-c/json.h>

#include <stdlib.h>

using qel::fuzz::Input;

namespace {

// How the input's text becomes a value.
enum class Reading {
    Text,        // _makeFromString of the text
    JsonString,  // _makeFromJson of a JSON string holding the text's bytes
};

template <class T>
struct Protocol {
    T (*makeFromJson)(json_object *);
    T (*makeFromString)(const char *);
    json_object *(*getJson)(T);
    char *(*getString)(T);
    char *(*getSummary)(T);
    void (*retain)(T);
    void (*release)(T);
    bool (*areEqual)(T, T);
    bool (*isLessThan)(T, T);
    // Whether the text form names an address in this process (which reads back only while
    // the value lives), not a value.
    bool byAddress;
};

template <class T>
void exercise(const Protocol<T> &type, Reading reading, const std::string &text)
{
    T value{};
    if (reading == Reading::Text) {
        value = type.makeFromString(text.c_str());
    } else {
        json_object *json = json_object_new_string_len(text.data(), (int)text.size());
        value = type.makeFromJson(json);
        json_object_put(json);
    }
    type.retain(value);

    char *written = type.getString(value);
    QEL_FUZZ_CHECK(written != nullptr);
    free(type.getSummary(value));
    json_object *json = type.getJson(value);
    json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN);
    json_object_put(json);

    if (type.isLessThan)
        QEL_FUZZ_CHECK(!type.isLessThan(value, value));

    // Read back, the text gives the same value, which writes the same text.
    T again = type.makeFromString(written);
    type.retain(again);
    char *rewritten = type.getString(again);
    QEL_FUZZ_CHECK(rewritten != nullptr);
    if (!type.byAddress)
        QEL_FUZZ_CHECK(strcmp(written, rewritten) == 0);
    // Equality is symmetric, and two values read from one text compare as the value and its
    // read-back do (a text that is not UTF-8 equals only itself, by address).
    if (type.areEqual && !type.byAddress) {
        bool equal = type.areEqual(value, again);
        QEL_FUZZ_CHECK(type.areEqual(again, value) == equal);
        T third = type.makeFromString(written);
        type.retain(third);
        QEL_FUZZ_CHECK(type.areEqual(again, third) == equal);
        type.release(third);
    }
    if (type.isLessThan && type.areEqual && type.areEqual(value, again))
        QEL_FUZZ_CHECK(!type.isLessThan(value, again) && !type.isLessThan(again, value));
    free(rewritten);
    free(written);
    type.release(again);
    type.release(value);
}

// One row: a type with every protocol function; C a type without comparisons.
#define QEL_FUZZ_COMPARED(T, byAddress)                                                           \
    [](Reading reading, const std::string &text) {                                                \
        static const Protocol<T> protocol = {T##_makeFromJson, T##_makeFromString, T##_getJson,   \
                                             T##_getString,    T##_getSummary,     T##_retain,    \
                                             T##_release,      T##_areEqual,       T##_isLessThan, \
                                             byAddress};                                          \
        exercise(protocol, reading, text);                                                        \
    }
#define QEL_FUZZ_UNCOMPARED(T, byAddress)                                                         \
    [](Reading reading, const std::string &text) {                                                \
        static const Protocol<T> protocol = {T##_makeFromJson, T##_makeFromString, T##_getJson,   \
                                             T##_getString,    T##_getSummary,     T##_retain,    \
                                             T##_release,      nullptr,            nullptr,       \
                                             byAddress};                                          \
        exercise(protocol, reading, text);                                                        \
    }

using Row = void (*)(Reading, const std::string &);

// The types and lists of this library, but images and lists of images, whose forms need a GL
// context (the image target has them).
const Row rows[] = {
    QEL_FUZZ_COMPARED(QelBoolean, false),
    QEL_FUZZ_COMPARED(QelInteger, false),
    QEL_FUZZ_COMPARED(QelReal, false),
    QEL_FUZZ_COMPARED(QelText, false),
    QEL_FUZZ_UNCOMPARED(QelTextCase, false),
    QEL_FUZZ_COMPARED(QelTime, false),
    QEL_FUZZ_COMPARED(QelTimeUnit, false),
    QEL_FUZZ_COMPARED(QelColor, false),
    QEL_FUZZ_COMPARED(QelPoint2d, false),
    QEL_FUZZ_COMPARED(QelPoint3d, false),
    QEL_FUZZ_COMPARED(QelPoint4d, false),
    QEL_FUZZ_UNCOMPARED(QelTransform, false),
    QEL_FUZZ_UNCOMPARED(QelTransform2d, false),
    QEL_FUZZ_UNCOMPARED(QelImageColorDepth, false),
    QEL_FUZZ_UNCOMPARED(QelImageWrapMode, false),
    QEL_FUZZ_UNCOMPARED(QelMesh, true),
    QEL_FUZZ_UNCOMPARED(QelShader, true),
    QEL_FUZZ_COMPARED(QelList_QelBoolean, false),
    QEL_FUZZ_COMPARED(QelList_QelColor, false),
    QEL_FUZZ_UNCOMPARED(QelList_QelImageColorDepth, false),
    QEL_FUZZ_UNCOMPARED(QelList_QelImageWrapMode, false),
    QEL_FUZZ_COMPARED(QelList_QelInteger, false),
    QEL_FUZZ_COMPARED(QelList_QelPoint2d, false),
    QEL_FUZZ_COMPARED(QelList_QelPoint3d, false),
    QEL_FUZZ_COMPARED(QelList_QelPoint4d, false),
    QEL_FUZZ_COMPARED(QelList_QelReal, false),
    QEL_FUZZ_COMPARED(QelList_QelText, false),
    QEL_FUZZ_UNCOMPARED(QelList_QelTextCase, false),
    QEL_FUZZ_COMPARED(QelList_QelTime, false),
    QEL_FUZZ_COMPARED(QelList_QelTimeUnit, false),
};
constexpr size_t rowCount = sizeof rows / sizeof rows[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    return 0;
}

// The first byte: the row (its value modulo the number of rows, so that every byte value picks
// one), then, from the quotient, how the text is read and whether it came from another process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t selector = input.byte();
    size_t row = selector % rowCount;
    unsigned how = selector / rowCount;
    Reading reading = how & 1 ? Reading::JsonString : Reading::Text;
    std::string text = input.rest();
    QelValuesFromAnotherProcessScope origin(how & 2);
    rows[row](reading, text);
    return 0;
}
