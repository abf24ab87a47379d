// The calling thread's mark of values from another process: scopes nest, each putting back
// the mark it found, and the mark is the thread's own.

#include "platform/QelValueOrigin.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ValueOrigin, ScopesNestAndPutBackTheMarkTheyFound)
{
    EXPECT_FALSE(qelAreValuesFromAnotherProcess());
    {
        QelValuesFromAnotherProcessScope fromRunner;
        EXPECT_TRUE(qelAreValuesFromAnotherProcess());
        {
            QelValuesFromAnotherProcessScope fromThisProcess(false);
            EXPECT_FALSE(qelAreValuesFromAnotherProcess());
            {
                QelValuesFromAnotherProcessScope again(true);
                EXPECT_TRUE(qelAreValuesFromAnotherProcess());
            }
            EXPECT_FALSE(qelAreValuesFromAnotherProcess());
        }
        EXPECT_TRUE(qelAreValuesFromAnotherProcess());

        bool markOnOtherThread = true;
        std::thread([&] { markOnOtherThread = qelAreValuesFromAnotherProcess(); }).join();
        EXPECT_FALSE(markOnOtherThread);
    }
    EXPECT_FALSE(qelAreValuesFromAnotherProcess());
}
