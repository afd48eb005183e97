// Text to NUL-terminated C string, refusing text that holds a zero byte (the
// C library would silently cut it there).
#pragma once

#include <cstddef>
#include <string>

#include "../binding/call_error.hpp"

namespace exec_handoff {

// Owns the text's own buffer; std::string keeps the terminator past size(),
// so "appending" it costs no reallocation and c_str() is the C string.
class CString {
 public:
  explicit CString(std::string bytes) noexcept : bytes_(std::move(bytes)) {}

  const char* c_str() const noexcept { return bytes_.c_str(); }
  // The terminator included.
  std::size_t size() const noexcept { return bytes_.size() + 1; }

 private:
  std::string bytes_;
};

// Consumes the text. The failure says neither where the zero byte stood nor
// which argument held it.
Result<CString> convert_string(std::string text);

std::unexpected<CallError> zero_byte_failure();

// The same check without a copy: the text's own buffer is already the C
// string, so the pointer borrows it for as long as the text lives. Inline:
// it runs once for every argument.
inline Result<const char*> c_string_in_place(const std::string& text) {
  if (text.find('\0') != std::string::npos) return zero_byte_failure();
  return text.c_str();
}

}  // namespace exec_handoff
