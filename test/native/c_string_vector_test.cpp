#include "../../src/process/c_string_vector.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace exec_handoff {
namespace {

TextList list_of(const std::vector<std::string>& texts) {
  TextList list;
  for (const std::string& text : texts) list.append(text);
  return list;
}

// Each text comes out as its own C string, in order, closed by a null
// pointer, whatever the lengths: empty texts, texts past std::string's
// inline room, non-ASCII bytes, and enough of them that the block and the
// slots grow (and may move) many times while the list is read.
TEST(CStringVector, EveryTextBecomesOneCStringInOrder) {
  std::vector<std::string> many;
  for (int at = 0; at < 5000; ++at) {
    many.push_back(
        std::string(static_cast<std::size_t>(at % 300), 'a' + at % 26));
  }
  const struct {
    const char* label;
    std::vector<std::string> texts;
  } rows[] = {
      {"empty list", {}},
      {"one empty text", {""}},
      {"short and long",
       {"ls", "-l", std::string(16, 'x'), std::string(10240, 'y')}},
      {"non-ASCII", {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}},
      {"a list that grows", many},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TextList list = list_of(row.texts);
    ASSERT_EQ(list.size(), row.texts.size());
    for (std::size_t at = 0; at < row.texts.size(); ++at) {
      ASSERT_EQ(list[at], row.texts[at]) << at;
    }
    auto vector = c_string_vector(std::move(list));
    ASSERT_TRUE(vector.has_value());
    ASSERT_EQ(vector->size(), row.texts.size());
    for (std::size_t at = 0; at < row.texts.size(); ++at) {
      ASSERT_STREQ(vector->data()[at], row.texts[at].c_str()) << at;
    }
    EXPECT_EQ(vector->data()[row.texts.size()], nullptr);
  }
}

// A list read from the host holds exactly the bytes it gave, zero bytes
// included; the vector refuses such a text as convert_string does.
TEST(CStringVector, RefusesATextThatHoldsAZeroByte) {
  const std::string zero("a\0b", 3);
  const struct {
    const char* label;
    std::vector<std::string> texts;
  } rows[] = {
      {"only text", {zero}},
      {"after others", {"ok", "fine", zero}},
      {"a lone zero byte", {"ok", std::string(1, '\0')}},
      {"at the end of a long text", {std::string(100, 'x') + '\0'}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TextList list = list_of(row.texts);
    for (std::size_t at = 0; at < row.texts.size(); ++at) {
      EXPECT_EQ(list[at], row.texts[at]) << at;
    }
    auto vector = c_string_vector(std::move(list));
    ASSERT_FALSE(vector.has_value());
    EXPECT_EQ(vector.error().status(), StatusCode::GenericFailure);
    EXPECT_EQ(vector.error().reason(), "Invalid string");
    EXPECT_EQ(vector.error().held_exception(), nullptr);
  }
}

// Reading writes each text into room at the end of the block; a room that
// is given out again before it is committed (a read that failed) leaves no
// trace in the list.
TEST(TextList, AnUncommittedRoomIsNotPartOfTheList) {
  TextList list;
  list.append("first");
  char* room = list.room_for(7);
  std::memcpy(room, "ignored", 7);
  room = list.room_for(6);
  std::memcpy(room, "second", 6);
  list.commit(6);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "first");
  EXPECT_EQ(list[1], "second");
}

}  // namespace
}  // namespace exec_handoff
