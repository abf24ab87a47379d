/*
 * Exercises the log and the shortening of outside input for log lines. A Capture collects the
 * lines logged while it lives, from other threads too, and the tests read origin and message back
 * from it. The function shown cuts long text to a prefix, adds the full length and escapes control
 * characters.
 */
#include "platform/QelLog.hh"
#include "platform/QelLogInput.hh"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Log, CaptureReceivesOriginAndFormattedMessage)
{
    qel::log::Capture capture;
    QelLog("QelNodeRegistry", 123, "getNodeContext", "Couldn't find context for node %s:%s", "Top", "X");
    // Long enough to show up a formatter that cuts messages to a small fixed buffer.
    std::string longText(2000, 'x');
    QelLog("f", 1, "g", "%s", longText.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].file, "QelNodeRegistry");
    EXPECT_EQ(lines[0].line, 123);
    EXPECT_EQ(lines[0].function, "getNodeContext");
    EXPECT_EQ(lines[0].message, "Couldn't find context for node Top:X");
    EXPECT_EQ(lines[1].message, longText);
}

TEST(Log, ConcurrentLinesStayWhole)
{
    qel::log::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                QelLog("f", t, "g", "thread %d line %d", t, i);
        });
    for (auto &t : threads)
        t.join();
    // 8 threads of 200 lines each; a lost or split line would change the total.
    EXPECT_EQ(capture.lines().size(), 1600u);
    EXPECT_EQ(capture.count("thread 3 line 199"), 1u);
}

TEST(Log, ElapsedTimeNeverGoesBack)
{
    double a = QelLogGetElapsedTime();
    double b = QelLogGetElapsedTime();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
}

TEST(Log, OutsideInputIsShownCutToAPrefixWithItsLength)
{
    const std::string prefix(qel::log::kShownInputBytes, 'a');
    // "é" is two bytes: one that would straddle the cut goes whole to the part left out.
    const std::string straddling = std::string(qel::log::kShownInputBytes - 1, 'a') + "\xc3\xa9" + "b";
    struct Case {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short", "ImageWithShadertoy__width", "ImageWithShadertoy__width"},
        {"empty", "", ""},
        {"as long as the prefix", prefix, prefix},
        {"one byte more", prefix + "b", prefix + "... (65 bytes)"},
        {"8 MiB", std::string(8 << 20, 'x'), std::string(qel::log::kShownInputBytes, 'x') + "... (8388608 bytes)"},
        {"a character at the cut", straddling, straddling.substr(0, qel::log::kShownInputBytes - 1) + "... (66 bytes)"},
        {"control characters", "a\nb\tc\rd\x1b[2Je\x7f", "a\\nb\\tc\\rd\\x1b[2Je\\x7f"},
    };
    // Newline, tab and carriage return come out as letter escapes, other control bytes as hex:
    // 0x1b becomes a backslash and x1b.
    for (const Case &c : cases)
        EXPECT_EQ(qel::log::shown(c.text), c.shown) << c.what;
    // The cast gives the null a character pointer type, so that the pointer form of the function
    // is the one called.
    EXPECT_EQ(qel::log::shown((const char *)nullptr), "(null)");
}
