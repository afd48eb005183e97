/*
 * Checks the UTF-8 scan with two tables, one of strings that must yield no fault and one of
 * strings paired with the exact text describing their first fault. The accepted rows sit at the
 * edges of each encoded length and around the surrogate gap, and the rejected ones step just past
 * those edges.
 */
#include "../../src/binding/utf8.hpp"

#include <gtest/gtest.h>

namespace exec_handoff {
namespace {

TEST(Utf8, WellFormedInputHasNoFault) {
  // The lone zero byte needs its explicit length: built from the bare literal, the string would be
  // empty and repeat the first row.
  const std::string rows[] = {
      "",
      "ascii",
      std::string("\0", 1),
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",  // U+D7FF, just below the surrogates
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "a\xC3\xA9z\xF0\x9F\x98\x80"};
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(find_utf8_fault(bytes), std::nullopt);
  }
}

TEST(Utf8, FirstFaultIsLocatedAndDescribed) {
  const struct {
    std::string bytes;
    // The byte count covers the sequence up to the byte that breaks it: F0 9F 98 41 gives 3, while
    // E0 80 80 gives 1 because 80 cannot follow E0. Input that ends while still a possible prefix
    // is incomplete instead.
    const char* description;
  } rows[] = {
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xBF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF",
       "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3\xA9\xE2\x28\xA1",
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      // A fault before the end wins over an unfinished tail.
      {"\x80\xC3", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    const auto fault = find_utf8_fault(row.bytes);
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(describe_utf8_fault(*fault), row.description);
  }
}

}  // namespace
}  // namespace exec_handoff
