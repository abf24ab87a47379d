/*
 * Tests a list of images as a holder of references and as a source of JSON in two forms. The
 * interprocess form publishes pixels in a surface that a reader looks up by number, so reading it
 * makes a new image; the in-process form writes pointers and reads back the very same images.
 * Sorting goes by size, while removing duplicates and comparing lists go by pixels. List positions
 * count from 1, JSON array positions from 0.
 */
#include "tests/gl/render/RenderTestSupport.h"

#include "platform/QelHeap.hh"
#include "platform/surface/QelIoSurface.hh"
#include "library/QelList_QelImage.h"
#include "platform/QelLog.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

using namespace rendertest;
using qel::heap::referenceCount;
using qel::testing::takeJson;
using qel::testing::takeMalloc;

namespace {

// Holds one reference on the list for its own lifetime, so leaving a scope destroys the list and
// gives back its images. Copying is deleted because two holders would release the same reference
// twice.
struct Images {
    QelList_QelImage list;
    explicit Images(QelList_QelImage made = QelListCreate_QelImage()) : list(made) { QelRetain(list); }
    ~Images() { QelRelease(list); }
    Images(const Images &) = delete;
    Images &operator=(const Images &) = delete;
    uint64_t count() const { return QelListGetCount_QelImage(list); }
    QelImage at(uint64_t i) const { return QelListGetValue_QelImage(list, i); }
};

// A new 8-bit image of one BGRA colour.
QelImage plain(int wide, int high, std::vector<uint8_t> bgra = {10, 20, 30, 255})
{
    return bgraImage(wide, high, filled(wide, high, bgra));
}

// References on the image other than the test's own.
long listReferences(QelImage image)
{
    // Right only while a single HeldImage holds the image: that one reference is taken off, and
    // what remains belongs to lists.
    return referenceCount(image) - 1;
}

}  // namespace

TEST(ImageList, NullAndEmptyListsHoldNothingAndPublishAnEmptyArray)
{
    Images empty;
    for (QelList_QelImage list : {(QelList_QelImage) nullptr, empty.list}) {
        EXPECT_EQ(QelListGetValue_QelImage(list, 1), nullptr);
        EXPECT_EQ(QelListGetData_QelImage(list), nullptr);
        EXPECT_EQ(takeJson(QelList_QelImage_getInterprocessJson(list)), "[]");
        EXPECT_EQ(takeMalloc(QelList_QelImage_getInterprocessString(list)), "[]");
        EXPECT_EQ(takeMalloc(QelList_QelImage_getString(list)), "[]");
    }
}

// Each published element names a surface that holds its pixels; NULL stays null.
TEST(ImageList, TheInterprocessFormPublishesEachImage)
{
    const std::vector<uint8_t> bgra = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255,
                                       10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    HeldImage image(bgraImage(3, 2, bgra));
    Images list;
    QelListAppendValue_QelImage(list.list, nullptr);
    QelListAppendValue_QelImage(list.list, image);
    // Taken after the append, so the list's own reference is in it; the last check compares
    // against it to show that publishing and reading back leave none behind.
    long references = referenceCount(image);

    json_object *array = QelList_QelImage_getInterprocessJson(list.list);
    ASSERT_EQ(json_object_array_length(array), 2u);
    // json-c represents a JSON null as a NULL pointer, and its array index 0 is the list's
    // position 1.
    EXPECT_EQ(json_object_array_get_idx(array, 0), nullptr);
    json_object *published = json_object_array_get_idx(array, 1);
    std::vector<std::string> keys;
    json_object_object_foreach(published, key, value)
    {
        (void)value;
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ioSurface", "pixelsWide", "pixelsHigh", "scaleFactor"}));
    json_object *member = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(published, "ioSurface", &member));
    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)json_object_get_int(member));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(QelIoSurface_getWidth(surface), 3u);
    EXPECT_EQ(QelIoSurface_getHeight(surface), 2u);
    const uint8_t *pixels = QelIoSurface_getBaseAddress(surface);
    // Reads 24 bytes, 2 rows of 3 pixels of 4 bytes, as one run, so it also needs rows that follow
    // each other without padding.
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + bgra.size()), bgra);

    // The other form of the same list reads back into the same pixels in a new image.
    Images read(QelList_QelImage_makeFromJson(array));
    ASSERT_EQ(read.count(), 2u);
    EXPECT_EQ(read.at(1), nullptr);
    ASSERT_NE(read.at(2), nullptr);
    EXPECT_NE(read.at(2), image.value);
    EXPECT_EQ(bgraOf(read.at(2)), bgra);
    EXPECT_EQ(referenceCount(read.at(2)), 1);  // the list's only
    // Frees the published object and its member too, which are borrowed from the array, so it
    // comes after their last use.
    json_object_put(array);
    QelIoSurfacePool_signal(surface);
    QelIoSurface_release(surface);

    std::string text = takeMalloc(QelList_QelImage_getInterprocessString(list.list));
    EXPECT_EQ(text.rfind("[null,{\"ioSurface\":", 0), 0u) << text;
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(referenceCount(image), references);
}

// The in-process form names the list's own images; a pointer that is no live image reads as
// NULL, as the image type reads it.
TEST(ImageList, TheInProcessFormNamesTheSameImages)
{
    HeldImage a(plain(2, 2)), b(plain(1, 1));
    Images list;
    QelListAppendValue_QelImage(list.list, a);
    QelListAppendValue_QelImage(list.list, nullptr);
    QelListAppendValue_QelImage(list.list, b);
    std::string text = takeMalloc(QelList_QelImage_getString(list.list));
    {
        Images read(QelList_QelImage_makeFromString(text.c_str()));
        ASSERT_EQ(read.count(), 3u);
        EXPECT_EQ(read.at(1), a.value);
        EXPECT_EQ(read.at(2), nullptr);
        EXPECT_EQ(read.at(3), b.value);
        EXPECT_EQ(listReferences(a), 2);
    }
    EXPECT_EQ(listReferences(a), 1);

    // The address of a local is readable memory but no image, so a check for NULL alone would not
    // refuse it.
    char stack = 0;
    std::string foreign = "[{\"pointer\":" + std::to_string((long long)(intptr_t)&stack) + "}]";
    Images refused(QelList_QelImage_makeFromString(foreign.c_str()));
    ASSERT_EQ(refused.count(), 1u);
    EXPECT_EQ(refused.at(1), nullptr);
}

// The list holds exactly one reference on each image it holds, whatever put it there, and gives
// every one back.
TEST(ImageList, ReferencesAreCountedExactly)
{
    size_t live = qel::heap::liveCount();
    {
        HeldImage a(plain(2, 2)), b(plain(3, 1));
        {
            Images list;
            QelListAppendValue_QelImage(list.list, a);
            QelListPrependValue_QelImage(list.list, b);
            // The list is now b a a, and an image held twice counts twice.
            QelListInsertValue_QelImage(list.list, a, 2);
            EXPECT_EQ(listReferences(a), 2);
            EXPECT_EQ(listReferences(b), 1);
            {
                Images copy(QelListCopy_QelImage(list.list));
                // Two values from position 2 on: both are a, so b gains nothing from the subset.
                Images subset(QelListSubset_QelImage(list.list, 2, 2));
                EXPECT_EQ(listReferences(a), 2 + 2 + 2);
                EXPECT_EQ(listReferences(b), 1 + 1);
            }
            EXPECT_EQ(listReferences(a), 2);
            // b a a: setting b over the second a, then a over itself.
            QelListSetValue_QelImage(list.list, b, 2, false);
            // The list is b b a, and position 3 already holds a: the reference taken and the one
            // given back must cancel out.
            QelListSetValue_QelImage(list.list, a, 3, false);
            EXPECT_EQ(listReferences(a), 1);
            EXPECT_EQ(listReferences(b), 2);
            // Growing fills with NULL, which holds nothing.
            QelListSetValue_QelImage(list.list, a, 6, true);
            // Now b b a NULL NULL a.
            EXPECT_EQ(list.count(), 6u);
            EXPECT_EQ(list.at(4), nullptr);
            EXPECT_EQ(listReferences(a), 2);
            QelListRemoveValue_QelImage(list.list, 6);
            QelListRemoveFirstValue_QelImage(list.list);
            // Without position 6 and the first b, the list is b a NULL NULL.
            EXPECT_EQ(listReferences(a), 1);
            EXPECT_EQ(listReferences(b), 1);
            QelListRemoveLastValue_QelImage(list.list);
            QelListRemoveValue_QelImage(list.list, 1);
            // The last value removed was NULL, which changes no count; then b left position 1, and
            // a NULL remain.
            EXPECT_EQ(listReferences(b), 0);
            // Leaves a NULL b, so that destroying the list has both images and a NULL to deal
            // with.
            QelListAppendValue_QelImage(list.list, b);
        }
        // Destroying the list gives back what it held.
        EXPECT_EQ(listReferences(a), 0);
        EXPECT_EQ(listReferences(b), 0);
    }
    EXPECT_EQ(qel::heap::liveCount(), live);
}

TEST(ImageList, SortsBySizeWithNullLastAndDropsImagesOfTheSamePixels)
{
    HeldImage wide(plain(4, 1)), narrow(plain(1, 3)), low(plain(2, 1)), high(plain(2, 5));
    HeldImage sameAsLow(plain(2, 1)), otherPixels(plain(2, 1, {1, 2, 3, 4}));
    Images list;
    for (QelImage image : {(QelImage)wide, (QelImage) nullptr, (QelImage)high, (QelImage)narrow, (QelImage)low})
        QelListAppendValue_QelImage(list.list, image);
    // Width decides first, then height: narrow (1 by 3) comes before low (2 by 1) though it has
    // more pixels, and low before high (2 by 5).
    QelListSort_QelImage(list.list);
    EXPECT_EQ(std::vector<QelImage>(QelListGetData_QelImage(list.list), QelListGetData_QelImage(list.list) + 5),
              (std::vector<QelImage>{narrow, low, high, wide, nullptr}));

    Images pixels;
    for (QelImage image : {(QelImage)low, (QelImage)sameAsLow, (QelImage)otherPixels, (QelImage) nullptr,
                           (QelImage)low, (QelImage) nullptr})
        QelListAppendValue_QelImage(pixels.list, image);
    Images unique(QelListRemoveDuplicates_QelImage(pixels.list));
    ASSERT_EQ(unique.count(), 3u);
    // The first of equal values stays, in its place: sameAsLow, the second low and the second NULL
    // drop out.
    EXPECT_EQ(unique.at(1), low.value);
    EXPECT_EQ(unique.at(2), otherPixels.value);
    EXPECT_EQ(unique.at(3), nullptr);

    Images copy(QelListCopy_QelImage(pixels.list));
    QelListSetValue_QelImage(copy.list, sameAsLow, 5, false);  // another record of the same pixels
    // Position 5 held low in both lists; equality goes by pixels, not by which image it is.
    EXPECT_TRUE(QelList_QelImage_areEqual(pixels.list, copy.list));
    QelListSetValue_QelImage(copy.list, otherPixels, 5, false);
    EXPECT_FALSE(QelList_QelImage_areEqual(pixels.list, copy.list));
}
