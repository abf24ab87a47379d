#include "platform/QelLog.hh"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Log, CaptureReceivesOriginAndFormattedMessage)
{
    qel::log::Capture capture;
    QelLog("QelNodeRegistry", 123, "getNodeContext", "Couldn't find context for node %s:%s", "Top", "X");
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
