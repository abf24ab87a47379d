/*
 * Covers the colour depth enum in its three roles: as a JSON key, as text for display, and as the
 * choice of an OpenGL internal format. Values outside the enum are passed in by casts, because the
 * functions have defined fallbacks for them. The list tests take a reference before using a list
 * and release it at the end, and the format test captures the log to tell known base formats from
 * unknown ones.
 */
#include "platform/gl/QelGl.h"
#include "type/QelImageColorDepth.h"
#include "type/list/QelList_QelImageColorDepth.h"
#include "platform/QelLog.hh"
#include "tests/type/QelTypeTesting.h"
#include "platform/QelHeap.hh"

#include <gtest/gtest.h>

using qel::testing::takeJson;
using qel::testing::takeMalloc;

TEST(ImageColorDepth, ReadsOnlyTheExactKeys)
{
    // A key has to match as a whole and in case. Anything else, including the bare number 16 and
    // text that isn't JSON, falls back to 8 bits.
    struct {
        const char *json;
        QelImageColorDepth expected;
    } cases[] = {
        {R"("8bpc")", QelImageColorDepth_8},   {R"("16bpc")", QelImageColorDepth_16},
        {R"("32bpc")", QelImageColorDepth_32}, {R"("16BPC")", QelImageColorDepth_8},
        {"16", QelImageColorDepth_8},          {R"("16 bits per channel")", QelImageColorDepth_8},
        {"null", QelImageColorDepth_8},        {"not json", QelImageColorDepth_8},
    };
    for (auto &c : cases)
        EXPECT_EQ(QelImageColorDepth_makeFromString(c.json), c.expected) << c.json;
    EXPECT_EQ(QelImageColorDepth_makeFromJson(nullptr), QelImageColorDepth_8);
}

TEST(ImageColorDepth, TextFormsAndSummaries)
{
    // Values 5 and -1 lie outside the enum. They are written as an empty key and summarized as 0
    // bits, not as the 8-bit default used when reading.
    struct {
        int value;
        const char *string, *summary;
    } cases[] = {
        {0, R"("8bpc")", "8 bits per channel"},
        {1, R"("16bpc")", "16 bits per channel"},
        {2, R"("32bpc")", "32 bits per channel"},
        {5, R"("")", "0 bits per channel"},
        {-1, R"("")", "0 bits per channel"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(takeMalloc(QelImageColorDepth_getString((QelImageColorDepth)c.value)), c.string) << c.value;
        EXPECT_EQ(takeMalloc(QelImageColorDepth_getSummary((QelImageColorDepth)c.value)), c.summary) << c.value;
    }
}

TEST(ImageColorDepth, AllowedValuesAndTheirList)
{
    QelList_QelImageColorDepth allowed = QelImageColorDepth_getAllowedValues();
    // The list is handed out with no reference held, so the caller has to retain it before use and
    // release it afterwards.
    EXPECT_EQ(qel::heap::referenceCount(allowed), 0);
    QelRetain(allowed);
    EXPECT_EQ(takeMalloc(QelList_QelImageColorDepth_getString(allowed)), R"(["8bpc","16bpc","32bpc"])");
    EXPECT_EQ(takeMalloc(QelList_QelImageColorDepth_getSummary(allowed)),
              "List containing 3 items: <ul><li>8 bits per channel</li><li>16 bits per channel</li>"
              "<li>32 bits per channel</li></ul>");
    QelRelease(allowed);

    // Only the keys read back, never the display texts; the default element is 8 bits.
    QelList_QelImageColorDepth read =
        QelList_QelImageColorDepth_makeFromString(R"(["16bpc", "8 bits per channel", 2])");
    QelRetain(read);
    // The display text and the number 2 don't match a key, so both become 8bpc; the elements are
    // kept, not dropped.
    EXPECT_EQ(takeMalloc(QelList_QelImageColorDepth_getString(read)), R"(["16bpc","8bpc","8bpc"])");
    QelRelease(read);
    EXPECT_EQ(QelListGetValue_QelImageColorDepth(nullptr, 1), QelImageColorDepth_8);
}

TEST(ImageColorDepth, InternalFormatTable)
{
    // GL_BGR and the YCbCr format share the results of GL_RGB, and GL_BGRA those of GL_RGBA, since
    // component order doesn't affect the internal format.
    struct {
        GLenum base;
        GLenum at8, at16, at32;
    } rows[] = {
        {GL_RGB, GL_RGB, GL_RGB16F_ARB, GL_RGB32F_ARB},
        {GL_BGR, GL_RGB, GL_RGB16F_ARB, GL_RGB32F_ARB},
        {GL_YCBCR_422_APPLE, GL_RGB, GL_RGB16F_ARB, GL_RGB32F_ARB},
        {GL_RGBA, GL_RGBA, GL_RGBA16F_ARB, GL_RGBA32F_ARB},
        {GL_BGRA, GL_RGBA, GL_RGBA16F_ARB, GL_RGBA32F_ARB},
        {GL_LUMINANCE, GL_LUMINANCE8, GL_LUMINANCE16F_ARB, GL_LUMINANCE32F_ARB},
        {GL_LUMINANCE_ALPHA, GL_LUMINANCE8_ALPHA8, GL_LUMINANCE_ALPHA16F_ARB, GL_LUMINANCE_ALPHA32F_ARB},
    };
    qel::log::Capture capture;
    for (auto &r : rows) {
        SCOPED_TRACE(r.base);
        EXPECT_EQ(QelImageColorDepth_getGlInternalFormat(r.base, QelImageColorDepth_8), r.at8);
        EXPECT_EQ(QelImageColorDepth_getGlInternalFormat(r.base, QelImageColorDepth_16), r.at16);
        EXPECT_EQ(QelImageColorDepth_getGlInternalFormat(r.base, QelImageColorDepth_32), r.at32);
        // A depth outside the enum selects the 8-bit column.
        EXPECT_EQ(QelImageColorDepth_getGlInternalFormat(r.base, (QelImageColorDepth)7), r.at8);
    }
    // Checked before the unknown format below, so that the single line expected there can only
    // come from that call.
    EXPECT_TRUE(capture.messages().empty());

    // An unknown base format yields plain GL_RGB even when 32 bits are asked for, and the message
    // gives its value in hexadecimal.
    EXPECT_EQ(QelImageColorDepth_getGlInternalFormat(GL_DEPTH_COMPONENT, QelImageColorDepth_32), (GLenum)GL_RGB);
    // A fatal assertion, because the next lines index the first entry.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "Error: Unknown baseFormat 1902 (GL_DEPTH_COMPONENT)");
    EXPECT_EQ(capture.lines()[0].file, "QelImageColorDepth");
}
