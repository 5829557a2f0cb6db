// The error of start-up and background code: its report, the message and then its causes indented.
#include <gtest/gtest.h>
#include "error.hpp"
TEST(ErrorReport, CausesAreIndented) {
    errors::Error e("outer", {"inner"});
    EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    inner\n");
}
