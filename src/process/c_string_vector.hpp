// A list of texts made into the vector of C strings that exec takes: the
// addresses of the texts, in order, closed by a null pointer.
#pragma once

#include <cstddef>
#include <span>

#include "../binding/call_error.hpp"
#include "../binding/text_list.hpp"

namespace exec_handoff {

// Owns the list's block: its slots become the vector in place, and the
// terminator the block already holds after each text ends each C string.
class CStringVector {
 public:
  // The C library takes char* const[]; it does not write through them.
  char* const* data() const noexcept { return texts_.slots_.data(); }
  // The C strings, without the closing null pointer.
  std::size_t size() const noexcept { return texts_.slots_.size(); }
  std::span<char* const> strings() const noexcept { return {data(), size()}; }

 private:
  friend Result<CStringVector> c_string_vector(TextList texts);
  explicit CStringVector(TextList texts);

  TextList texts_;
};

// Consumes the list. A text that holds a zero byte of its own fails with
// "Invalid string", as convert_string does, and the texts after it are not
// looked at.
Result<CStringVector> c_string_vector(TextList texts);

}  // namespace exec_handoff
