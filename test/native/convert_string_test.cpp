/*
 * Checks that convert_string returns the text followed by one zero byte that size() counts, and
 * that text holding a zero byte comes back as an error instead of a shortened string.
 */
#include "../../src/process/convert_string.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace exec_handoff {
namespace {

TEST(ConvertString, AppendsOneTerminator) {
  const struct {
    std::string text;
  } rows[] = {{""}, {"ls"}, {"\xC3\xA9t\xC3\xA9"}, {std::string(1000, 'x')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.size());
    auto converted = convert_string(row.text);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->size(), row.text.size() + 1);
    EXPECT_EQ(
        std::memcmp(converted->c_str(), row.text.c_str(), row.text.size() + 1),
        0);
  }
}

TEST(ConvertString, RefusesAZeroByteAnywhere) {
  // The lengths are explicit because std::string stops at the first zero byte of a bare literal:
  // "a\0b" would become the valid text "a".
  const std::string rows[] = {std::string("\0", 1), std::string("\0ab", 3),
                              std::string("a\0b", 3), std::string("ab\0", 3)};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text.size());
    auto converted = convert_string(text);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().status(), StatusCode::GenericFailure);
    EXPECT_EQ(converted.error().reason(), "Invalid string");
    EXPECT_EQ(converted.error().held_exception(), nullptr);
  }
}

}  // namespace
}  // namespace exec_handoff
