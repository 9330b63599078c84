// The text buffer's growth arithmetic and its allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "finger/text_buffer.h"
#include "sys/fault.h"
#include "sys/memory.h"

namespace {

// The handler's starting state: a zeroed block of capacity + 1 bytes.
TextBuffer MakeBuffer(std::int32_t capacity = 1024, std::int32_t growBy = 1024) {
  // One byte beyond the capacity is allocated and zeroed, so a zero always follows the last usable
  // byte.
  TextBuffer buffer{};
  buffer.Data = static_cast<char*>(SysAllocZero(std::size_t(capacity) + 1));
  buffer.Capacity = capacity;
  buffer.GrowBy = growBy;
  buffer.Length = 0;
  return buffer;
}

// Bytes drives AppendBytes and Format drives AppendFormat, so one case table covers both.
enum class Via { Bytes, Format };

struct GrowthCase {
  const char* Name;
  Via How;
  std::int32_t TextLength;
  std::int32_t Capacity;  // before
  std::int32_t GrowBy;
  std::int32_t CapacityAfter;
};

class TextBufferGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(TextBufferGrowth, GrowsExactlyAsTheRuleSays) {
  const GrowthCase& c = GetParam();
  TextBuffer buffer = MakeBuffer(c.Capacity, c.GrowBy);
  const std::string text(std::size_t(c.TextLength), 'x');
  if (c.How == Via::Bytes) {
    EXPECT_TRUE(AppendBytes(&buffer, text.data(), c.TextLength));
  } else {
    EXPECT_EQ(AppendFormat(&buffer, "%s", text.c_str()), c.TextLength);
    // AppendFormat leaves a second zero after the terminator, and the growth cases count it in the
    // room needed.
    EXPECT_EQ(buffer.Data[c.TextLength + 1], 0);
  }
  EXPECT_EQ(buffer.Capacity, c.CapacityAfter);
  EXPECT_EQ(buffer.Length, c.TextLength);
  EXPECT_EQ(std::string(buffer.Data, std::size_t(buffer.Length)), text);
  EXPECT_EQ(buffer.Data[c.TextLength], 0);
  SysFree(buffer.Data);
}

// Bytes1024 needs 1024 bytes plus a zero, and since 1025 is more than 1024 the buffer grows to
// 3074. Format1023 fits its text and first zero in 1024, but the second zero does not fit, so it
// grows to 2051. With GrowBy 0 a growth still adds room: 4 to 10 for the text and zero, and 4 to 7
// for the second zero alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextBufferGrowth,
    ::testing::Values(
        GrowthCase{"Format30", Via::Format, 30, 1024, 1024, 1024},
        GrowthCase{"Bytes1023", Via::Bytes, 1023, 1024, 1024, 1024},
        GrowthCase{"Format1023", Via::Format, 1023, 1024, 1024, 2051},
        GrowthCase{"Bytes1024", Via::Bytes, 1024, 1024, 1024, 3074},
        GrowthCase{"Format1024", Via::Format, 1024, 1024, 1024, 3074},
        GrowthCase{"FormatEmpty", Via::Format, 0, 1024, 1024, 1024},
        GrowthCase{"BytesEmpty", Via::Bytes, 0, 1024, 1024, 1024},
        GrowthCase{"SmallStepBytes", Via::Bytes, 4, 4, 0, 10},
        GrowthCase{"SmallStepFormat", Via::Format, 3, 4, 0, 7},
        GrowthCase{"ZeroStepFormat", Via::Format, 4, 4, 0, 10},
        GrowthCase{"ExactFitFormat", Via::Format, 2, 4, 0, 4}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.Name); });

TEST(TextBuffer, FormatReturnsTheLengthAfterEveryAppend) {
  TextBuffer buffer = MakeBuffer();
  // "Query: alice\r\n" is 14 bytes and "HitCount: -12\r\n" is 15. The empty append returns 29
  // unchanged, and Data[30] is the second zero.
  EXPECT_EQ(AppendFormat(&buffer, "Query: %s\r\n", "alice"), 14);
  EXPECT_EQ(AppendFormat(&buffer, "HitCount: %d\r\n", -12), 14 + 15);
  EXPECT_EQ(AppendFormat(&buffer, "%s", ""), 29);
  EXPECT_EQ(buffer.Length, 29);
  EXPECT_STREQ(buffer.Data, "Query: alice\r\nHitCount: -12\r\n");
  EXPECT_EQ(buffer.Data[30], 0);
  SysFree(buffer.Data);
}

TEST(TextBuffer, StringPlaceholderStopsAtTheFirstZero) {
  TextBuffer buffer = MakeBuffer();
  const char text[] = "ali\0ce";
  // %s stops at the zero after "ali", so "[ali]" is 5 bytes.
  EXPECT_EQ(AppendFormat(&buffer, "[%s]", text), 5);
  EXPECT_STREQ(buffer.Data, "[ali]");
  SysFree(buffer.Data);
}

TEST(TextBuffer, BytesCopyZerosAndIgnoreNegativeCounts) {
  TextBuffer buffer = MakeBuffer(8, 8);
  EXPECT_TRUE(AppendBytes(&buffer, "a\0b", 3));
  EXPECT_EQ(buffer.Length, 3);
  // The embedded zero is copied as data, and a terminating zero follows the three bytes.
  EXPECT_EQ(std::memcmp(buffer.Data, "a\0b\0", 4), 0);
  // A negative count returns true and changes neither length nor capacity.
  EXPECT_TRUE(AppendBytes(&buffer, "zzz", -5));
  EXPECT_EQ(buffer.Length, 3);
  EXPECT_EQ(buffer.Capacity, 8);
  SysFree(buffer.Data);
}

TEST(TextBuffer, LongTextGrowsAgainAndKeepsEarlierText) {
  TextBuffer buffer = MakeBuffer();
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // Each line is 99 + i bytes, so the forty lines pass 1024 and force several growths. The
    // capacity must then still hold the two trailing zeros.
    const std::string line = "Query: " + std::string(std::size_t(90 + i), char('a' + i % 26)) + "\r\n";
    expected += line;
    ASSERT_EQ(AppendFormat(&buffer, "%s", line.c_str()), std::int32_t(expected.size()));
  }
  EXPECT_EQ(std::string(buffer.Data, std::size_t(buffer.Length)), expected);
  EXPECT_GE(buffer.Capacity, buffer.Length + 2);
  SysFree(buffer.Data);
}

// Which heap call fails: the fault seam counts SysAllocZero and SysRealloc
// together, from the first call of the append.
struct FailureCase {
  // Skip is how many heap calls succeed before the one that fails. AppendFormat's first call is
  // its temporary block, and a growth comes after it. AppendBytes's growth is its first call.
  const char* Name;
  Via How;
  std::int32_t TextLength;
  int Skip;
};

class TextBufferFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  void TearDown() override { SysFaultClearAll(); }
};

TEST_P(TextBufferFailure, LeavesTheOldTextAndReportsIt) {
  const FailureCase& c = GetParam();
  TextBuffer buffer = MakeBuffer();
  ASSERT_EQ(AppendFormat(&buffer, "%s", "kept\r\n"), 6);
  char* const block = buffer.Data;
  const std::string text(std::size_t(c.TextLength), 'x');

  // Exactly one call is made to fail, and the hit count confirms that the armed call was reached.
  SysFaultArm(SysFault::Alloc, c.Skip, 1);
  if (c.How == Via::Bytes) {
    EXPECT_FALSE(AppendBytes(&buffer, text.data(), c.TextLength));
  } else {
    EXPECT_EQ(AppendFormat(&buffer, "%s", text.c_str()), -1);
  }
  EXPECT_EQ(SysFaultHits(SysFault::Alloc), 1);
  SysFaultClearAll();

  // After the failure the block, capacity, length, text and second zero at Data[7] are all as
  // before the append.
  EXPECT_EQ(buffer.Data, block);
  EXPECT_EQ(buffer.Capacity, 1024);
  EXPECT_EQ(buffer.Length, 6);
  EXPECT_STREQ(buffer.Data, "kept\r\n");
  EXPECT_EQ(buffer.Data[7], 0);

  // The buffer is still usable afterwards.
  EXPECT_EQ(AppendFormat(&buffer, "%s", "more"), 10);
  EXPECT_STREQ(buffer.Data, "kept\r\nmore");
  SysFree(buffer.Data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextBufferFailure,
    ::testing::Values(
        // The temporary block of the formatted text.
        FailureCase{"FormatTemporary", Via::Format, 10, 0},
        // The growth inside the byte append (6 + 1100 + 1 > 1024).
        FailureCase{"FormatByteGrowth", Via::Format, 1100, 1},
        // The growth for the second zero (6 + 1017 + 1 fits, + 2 does not).
        FailureCase{"FormatZeroGrowth", Via::Format, 1017, 1},
        FailureCase{"BytesGrowth", Via::Bytes, 1100, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.Name); });

}  // namespace
