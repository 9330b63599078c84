// The native program's bound on repeated error lines, with a clock of the
// test's own.
#include <gtest/gtest.h>

#include <string>

#include "app/posix/error_report.h"

namespace {

const std::string kFull = "tarnwick: error 3: Accept failed: Socket error. (Too many open files)\n";
const std::string kOther = "tarnwick: error 5: Accept failed: Too many clients.\n";

TEST(RepeatThrottle, ARepeatedLineIsPrintedAtMostOnceASecondWithItsCount) {
  RepeatThrottle throttle;
  std::string printed;
  // 1000 reports a millisecond apart for 3 s.
  for (std::uint64_t ms = 0; ms < 3000; ms += 1) printed += throttle.Pass(kFull, 10000 + ms);
  EXPECT_EQ(printed, kFull +
                         "tarnwick: error 3: Accept failed: Socket error. (Too many open files) "
                         "[1000 times since last shown]\n"
                         "tarnwick: error 3: Accept failed: Socket error. (Too many open files) "
                         "[1000 times since last shown]\n");
  // What is still untold comes out at the end.
  EXPECT_EQ(throttle.Flush(),
            "tarnwick: error 3: Accept failed: Socket error. (Too many open files) [999 times since last shown]\n");
  EXPECT_EQ(throttle.Flush(), "");
}

TEST(RepeatThrottle, DifferentLinesAreEachPrintedAndCloseTheCountBefore) {
  RepeatThrottle throttle;
  EXPECT_EQ(throttle.Pass(kFull, 0), kFull);
  EXPECT_EQ(throttle.Pass(kFull, 5), "");
  EXPECT_EQ(throttle.Pass(kFull, 6), "");
  EXPECT_EQ(throttle.Pass(kOther, 7),
            "tarnwick: error 3: Accept failed: Socket error. (Too many open files) [2 times since last shown]\n" +
                kOther);
  EXPECT_EQ(throttle.Pass(kFull, 8), kFull);
  // A line seen again only after its second is printed plainly.
  EXPECT_EQ(throttle.Pass(kFull, 2000), kFull);
  EXPECT_EQ(throttle.Flush(), "");
}

}  // namespace
