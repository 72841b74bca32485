#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "tools/interrupt.h"

namespace fctool {
namespace {

volatile std::sig_atomic_t g_outerCalls = 0;
extern "C" void countOuter(int) { g_outerCalls = g_outerCalls + 1; }

// A Ctrl-C inside a scope only sets the flag; the next scope starts clear,
// and the handler from before the scope is back after it.
TEST(InterruptScope, SetsTheFlagAndGivesTheHandlerBack) {
    const auto outer = std::signal(SIGINT, &countOuter);
    g_outerCalls = 0;
    {
        const InterruptScope scope;
        EXPECT_FALSE(interruptRequested());
        EXPECT_NO_THROW(throwIfInterrupted());
        std::raise(SIGINT);
        EXPECT_TRUE(interruptRequested());
        EXPECT_TRUE(interruptFlag()->load());
        EXPECT_THROW(throwIfInterrupted(), Interrupted);
    }
    EXPECT_EQ(g_outerCalls, 0) << "the scope's handler took the signal";
    {
        const InterruptScope again;
        EXPECT_FALSE(interruptRequested()) << "a new scope starts without the old Ctrl-C";
    }
    std::raise(SIGINT);
    EXPECT_EQ(g_outerCalls, 1) << "the previous handler is back";
    std::signal(SIGINT, outer);
}

TEST(InterruptScope, StatusAndMessage) {
    std::ostringstream err;
    EXPECT_EQ(interruptedStatus(err, "; g.json is unchanged"), 130);
    EXPECT_EQ(err.str(), "\nfc_demo: interrupted; g.json is unchanged\n");
}

}  // namespace
}  // namespace fctool
