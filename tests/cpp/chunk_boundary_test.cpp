#include "engine/chunk_boundary.hpp"

#include <gtest/gtest.h>

namespace kvl {
namespace {

struct BoundaryCase {
    std::string_view text;
    std::uint64_t max_pos;
    const char* strategy;
    std::uint64_t expected;
};

// "。" "！" "？" in UTF-8, three bytes each.
#define FW_STOP "\xE3\x80\x82"
#define FW_BANG "\xEF\xBC\x81"
#define FW_QUESTION "\xEF\xBC\x9F"

constexpr BoundaryCase kCases[] = {
    {"Hello world. Next", 17, "sentence", 12},    // just after the full stop
    {"Hello world. Next", 17, "whitespace", 12},  // before the space ahead of Next
    {"Hello world. Next", 5, "sentence", 5},      // nothing before 5: the limit itself
    {"Hello world. Next", 1000, "sentence", 12},  // max_pos clamped to the text
    {"Hello world. Next", 1000, "paragraph", 12},
    {"Hello world. Next", 0, "sentence", 0},
    {"", 0, "whitespace", 0},
    {"", 5, "sentence", 0},
    {"", 5, "paragraph", 0},
    {" abc", 4, "whitespace", 4},                 // a leading space gives no split
    {"a b c", 3, "whitespace", 1},                // only text[0, pos) is searched
    {"a b c", 4, "whitespace", 3},
    {"ab\tcd\nef", 8, "whitespace", 8},           // tabs and newlines are not spaces
    {"Ok" FW_STOP "Next", 9, "sentence", 5},      // 2 bytes plus the 3-byte full stop
    {"Hi" FW_BANG "Yo" FW_QUESTION "x", 11, "sentence", 10},
    {"Hi" FW_BANG "Yo" FW_QUESTION "x", 7, "sentence", 5},
    {"Hi" FW_BANG "Yo" FW_QUESTION "x", 2, "sentence", 2},
    {"Why? No! Yes.", 13, "sentence", 13},        // the latest terminator wins, even at pos
    {"Why? No! Yes.", 12, "sentence", 8},
    {"A\n\nB", 4, "paragraph", 1},                // before the blank line
    {"A. B", 4, "paragraph", 2},                  // no blank line: the sentence rule
    {"A\r\n\r\nB", 6, "paragraph", 1},
    {"A\n\nB\r\n\r\nC", 10, "paragraph", 1},      // "\n\n" is looked for first
    {"Para one.\n\n", 11, "paragraph", 9},
    {"\n\nA b", 5, "paragraph", 3},               // a blank line at 0 does not count
    {"Hi there.", 9, "paragraph", 2},             // sentence split at pos: the whitespace rule
    {"Hi there.", 9, "sentence", 9},
    {"nothing", 7, "paragraph", 7},
};

class ChunkBoundaryCases : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(ChunkBoundaryCases, FindsTheExpectedSplit) {
    const auto& c = GetParam();
    auto r = find_chunk_boundary(c.text, c.max_pos, c.strategy);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.offset, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkBoundaryCases, ::testing::ValuesIn(kCases));

TEST(ChunkBoundary, UnknownStrategyIsRefusedWithTheStrategyQuotedAndEscaped) {
    struct Case { std::string_view strategy; const char* message; };
    const Case cases[] = {
        {"Sentence", "unknown boundary strategy \"Sentence\"; expected one of \"whitespace\", \"sentence\", \"paragraph\""},
        {"", "unknown boundary strategy \"\"; expected one of \"whitespace\", \"sentence\", \"paragraph\""},
        {std::string_view("a\"b\\\n\r\t\x01\x7f\0'", 11),
         "unknown boundary strategy \"a\\\"b\\\\\\n\\r\\t\\u{1}\\u{7f}\\0'\"; expected one of \"whitespace\", "
         "\"sentence\", \"paragraph\""},
        {"s\xC2\x85" FW_STOP, "unknown boundary strategy \"s\\u{85}" FW_STOP "\"; expected one of \"whitespace\", "
                              "\"sentence\", \"paragraph\""},
    };
    for (const auto& c : cases) {
        // The strategy is checked first, even when max_pos would be refused too.
        auto r = find_chunk_boundary("Ok" FW_STOP, 3, c.strategy);
        EXPECT_EQ(r.status, ChunkBoundaryResult::Status::UnknownStrategy);
        EXPECT_EQ(r.message(), c.message);
    }
}

TEST(ChunkBoundary, MaxPosInsideACharacterIsRefusedNotSplit) {
    for (std::uint64_t max_pos : {3u, 4u}) {
        auto r = find_chunk_boundary("Ok" FW_STOP "Next", max_pos, "whitespace");
        EXPECT_EQ(r.status, ChunkBoundaryResult::Status::InsideCharacter);
        EXPECT_EQ(r.message(), "max_pos " + std::to_string(max_pos) +
                                   " falls inside a multi-byte UTF-8 character; choose a byte offset on a "
                                   "character boundary");
    }
    // Offsets on either side of the character are fine.
    EXPECT_EQ(find_chunk_boundary("Ok" FW_STOP "Next", 2, "sentence").offset, 2u);
    EXPECT_EQ(find_chunk_boundary("Ok" FW_STOP "Next", 5, "sentence").offset, 5u);
}

}  // namespace
}  // namespace kvl
