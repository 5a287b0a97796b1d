/*
 * Runs Split, SplitAny and Trim over tables of literal inputs and compares each result with the
 * expected pieces or text. A failed row prints its input and the loop goes on, so one run shows
 * all the rows that fail.
 */
#include <gtest/gtest.h>

#include "common/string_helper.h"

namespace tarvik {
namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
    const char* ori;
    const char* seq;
    Pieces expected;
};

TEST(StringHelperTest, SplitDropsEmptyPieces) {
    // The separator is matched as a whole string, from left to right: with "::", "a:::b" is cut
    // after "a" and the third colon stays in ":b". An empty separator gives no pieces, not the
    // whole input.
    const SplitCase cases[] = {
        {"1.17.0101.1", ".", {"1", "17", "0101", "1"}},
        {".a..b.", ".", {"a", "b"}},
        {"abc", ".", {"abc"}},
        {"...", ".", {}},
        {"", ".", {}},
        {"abc", "", {}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"::::", "::", {}},
        {"a:::b", "::", {"a", ":b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::Split(c.ori, c.seq), c.expected) << c.ori << " / " << c.seq;
    }
}

TEST(StringHelperTest, SplitAnyCutsAtEverySeparatorCharacter) {
    // Here each character of seq cuts by itself: a lone "\n" splits under "\r\n", and the empty
    // piece between "\r" and "\n" is dropped.
    const SplitCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", "\r\n", {"HTTP/1.1 200 OK", "Content-Length: 3"}},
        {"line one\r\nline two\r\n", "\r\n", {"line one", "line two"}},
        {"a\nb\n\nc", "\r\n", {"a", "b", "c"}},
        {"single", "\r\n", {"single"}},
        {"\r\n\r\n", "\r\n", {}},
        {"", "\r\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::SplitAny(c.ori, c.seq), c.expected) << c.ori;
    }
}

TEST(StringHelperTest, TrimStripsOnlySpacesAtTheChosenEnds) {
    struct Case {
        const char* src;
        bool left, right;
        const char* expected;
    };
    // Tabs and line breaks are kept, so " \r\n" loses just its leading space.
    const Case cases[] = {
        {"  a b  ", true, true, "a b"},
        {"  a b  ", true, false, "a b  "},
        {"  a b  ", false, true, "  a b"},
        {"  a b  ", false, false, "  a b  "},
        {"\ta\t", true, true, "\ta\t"},
        {"   ", true, true, ""},
        {"", true, true, ""},
        {" \r\n", true, true, "\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::Trim(c.src, c.left, c.right), c.expected) << '[' << c.src << ']';
    }
}

}  // namespace
}  // namespace tarvik
