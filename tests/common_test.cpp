#include <gtest/gtest.h>

#include "common.h"

// A write that does not reach the file (a full disk) is a failure, not a success.
TEST(CommonFilesTest, PutFileContentsReportsShortWrites) {
    EXPECT_FALSE(PutFileContents("/dev/full", std::string(100000, 'x')));
    EXPECT_FALSE(PutFileContents("/nonexistent-dir/file", "x"));
}
