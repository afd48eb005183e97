// UTF-8 well-formedness as the Unicode Standard defines it (Table 3-7): no
// overlong forms, no surrogate code points, nothing above U+10FFFF. Pure
// byte logic with no host involved, so it is unit-tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace exec_handoff {

struct Utf8Fault {
  // Bytes before the sequence that holds the fault.
  std::size_t index;
  // The lead byte and the continuation bytes accepted before the first byte
  // that cannot continue the sequence (1 to 3). Zero when the bytes end
  // inside a sequence that was well-formed so far.
  std::size_t accepted;

  bool incomplete() const noexcept { return accepted == 0; }
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

// "incomplete utf-8 byte sequence from index I" or
// "invalid utf-8 sequence of N bytes from index I".
std::string describe_utf8_fault(const Utf8Fault& fault);

}  // namespace exec_handoff
