#include "utf8.hpp"

#include <cstdint>

namespace exec_handoff {

namespace {

struct LeadRule {
  std::size_t length;       // 0: the byte cannot begin a sequence
  std::uint8_t second_low;  // the second byte's range narrows per lead
  std::uint8_t second_high;
};

// Table 3-7: the leads E0, ED, F0 and F4 narrow the range of the second byte
// to rule out overlong forms, surrogates and values above U+10FFFF; every
// later continuation byte is 80..BF.
constexpr LeadRule rule_for(std::uint8_t lead) noexcept {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    // ASCII runs are the common case; skip them without the table.
    if (data[at] < 0x80) {
      ++at;
      continue;
    }
    const LeadRule rule = rule_for(data[at]);
    if (rule.length == 0) return Utf8Fault{at, 1};
    for (std::size_t k = 1; k < rule.length; ++k) {
      if (at + k == size) return Utf8Fault{at, 0};
      const std::uint8_t byte = data[at + k];
      const std::uint8_t low = k == 1 ? rule.second_low : 0x80;
      const std::uint8_t high = k == 1 ? rule.second_high : 0xBF;
      if (byte < low || byte > high) return Utf8Fault{at, k};
    }
    at += rule.length;
  }
  return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.incomplete()) {
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(fault.index);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault.accepted) +
         " bytes from index " + std::to_string(fault.index);
}

}  // namespace exec_handoff
