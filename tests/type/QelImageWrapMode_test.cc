/*
 * Checks that the wrap mode enum is read from exact JSON keys, written back as those keys and
 * described by separate display texts, both singly and in lists. Unreadable input becomes the None
 * mode, while an out-of-range enum value keeps its number and only its text is empty.
 */
#include "type/QelImageWrapMode.h"
#include "type/list/QelList_QelImageWrapMode.h"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

using qel::testing::takeMalloc;

TEST(ImageWrapMode, ReadsOnlyTheExactKeys)
{
    // Display texts such as "Mirror Repeat" are not keys, and neither is the number 3, although it
    // is the mirror mode's enum value.
    struct {
        const char *json;
        QelImageWrapMode expected;
    } cases[] = {
        {R"("none")", QelImageWrapMode_None},
        {R"("clamp")", QelImageWrapMode_ClampEdge},
        {R"("repeat")", QelImageWrapMode_Repeat},
        {R"("mirror")", QelImageWrapMode_MirroredRepeat},
        {R"("Mirror Repeat")", QelImageWrapMode_None},
        {R"("Repeat")", QelImageWrapMode_None},
        {"3", QelImageWrapMode_None},
        {"not json", QelImageWrapMode_None},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelImageWrapMode_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelImageWrapMode_makeFromJson(nullptr), QelImageWrapMode_None);
}

TEST(ImageWrapMode, TextFormsAndSummaries)
{
    // The values 4 and -1 lie just outside the enum on either side.
    struct {
        int value;
        const char *string, *summary;
    } cases[] = {
        {0, R"("none")", "None"},     {1, R"("clamp")", "Clamp Edge"}, {2, R"("repeat")", "Repeat"},
        {3, R"("mirror")", "Mirror Repeat"}, {4, R"("")", ""},          {-1, R"("")", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(takeMalloc(QelImageWrapMode_getString((QelImageWrapMode)c.value)), c.string) << c.value;
        EXPECT_EQ(takeMalloc(QelImageWrapMode_getSummary((QelImageWrapMode)c.value)), c.summary) << c.value;
    }
}

TEST(ImageWrapMode, AllowedValuesAndTheirList)
{
    QelList_QelImageWrapMode allowed = QelImageWrapMode_getAllowedValues();
    EXPECT_EQ(qel::heap::referenceCount(allowed), 0);
    // The list arrives with a reference count of 0, so it is retained for as long as the test uses
    // it.
    QelRetain(allowed);
    EXPECT_EQ(takeMalloc(QelList_QelImageWrapMode_getString(allowed)), R"(["none","clamp","repeat","mirror"])");
    QelRelease(allowed);

    QelList_QelImageWrapMode read = QelList_QelImageWrapMode_makeFromString(R"(["mirror", "Mirror Repeat"])");
    QelRetain(read);
    ASSERT_EQ(QelListGetCount_QelImageWrapMode(read), 2u);
    // List positions start at 1, so the last valid index equals the count.
    EXPECT_EQ(QelListGetValue_QelImageWrapMode(read, 1), QelImageWrapMode_MirroredRepeat);
    EXPECT_EQ(QelListGetValue_QelImageWrapMode(read, 2), QelImageWrapMode_None);
    QelRelease(read);

    // An out-of-range element is kept and shows with an empty display text.
    QelList_QelImageWrapMode odd = QelListCreate_QelImageWrapMode();
    QelRetain(odd);
    // Appending doesn't check the value. The summary shows &nbsp; for its empty text so that the
    // list item isn't blank.
    QelListAppendValue_QelImageWrapMode(odd, (QelImageWrapMode)9);
    EXPECT_EQ(takeMalloc(QelList_QelImageWrapMode_getSummary(odd)), "List containing 1 item: <ul><li>&nbsp;</li></ul>");
    QelRelease(odd);
}
