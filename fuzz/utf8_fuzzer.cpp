// find_utf8_fault and describe_utf8_fault against a reference decoder that
// works on code points rather than on the table of lead bytes: a prefix of a
// sequence is accepted while some completion of it still encodes, in exactly
// its length, a scalar value (no overlong form, no surrogate, nothing above
// U+10FFFF). Every input is also checked for what a fault implies: the bytes
// before it are well-formed, and well-formed bytes round-trip through the
// decoded code points.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../src/binding/utf8.hpp"

namespace {

using exec_handoff::Utf8Fault;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "utf8_fuzzer: %s\n", what);
  std::abort();
}

// The sequence length a lead byte announces by its high bits, or 0 for a
// continuation byte and for F8..FF, which announce nothing.
std::size_t announced_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

std::uint32_t lead_payload(std::uint8_t lead, std::size_t length) {
  return lead & (0xFFu >> (length + 1));
}

// Whether the code points a sequence of `length` bytes can still reach, once
// `known` of them carry `prefix`, include a scalar value that needs exactly
// `length` bytes.
bool extendable(std::size_t length, std::uint32_t prefix, std::size_t known) {
  const unsigned free_bits = 6 * static_cast<unsigned>(length - known);
  const std::uint32_t low = prefix << free_bits;
  const std::uint32_t high = low | ((1u << free_bits) - 1);
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  switch (length) {
    case 2:
      min = 0x80;
      max = 0x7FF;
      break;
    case 3:
      min = 0x800;
      max = 0xFFFF;
      break;
    default:
      min = 0x10000;
      max = 0x10FFFF;
      break;
  }
  const std::uint32_t from = low > min ? low : min;
  const std::uint32_t to = high < max ? high : max;
  if (from > to) return false;
  // Reachable values that are all surrogates do not count.
  return !(from >= 0xD800 && to <= 0xDFFF);
}

struct Decoded {
  std::optional<Utf8Fault> fault;
  std::vector<std::uint32_t> code_points;
};

Decoded reference_decode(std::string_view bytes) {
  Decoded out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    const std::size_t length = announced_length(lead);
    if (length == 1) {
      out.code_points.push_back(lead);
      ++at;
      continue;
    }
    std::uint32_t prefix = length == 0 ? 0 : lead_payload(lead, length);
    if (length == 0 || !extendable(length, prefix, 1)) {
      out.fault = Utf8Fault{at, 1};
      return out;
    }
    for (std::size_t known = 1; known < length; ++known) {
      if (at + known == bytes.size()) {
        out.fault = Utf8Fault{at, 0};
        return out;
      }
      const auto next = static_cast<std::uint8_t>(bytes[at + known]);
      const std::uint32_t longer = (prefix << 6) | (next & 0x3Fu);
      if ((next & 0xC0) != 0x80 || !extendable(length, longer, known + 1)) {
        out.fault = Utf8Fault{at, known};
        return out;
      }
      prefix = longer;
    }
    out.code_points.push_back(prefix);
    at += length;
  }
  return out;
}

std::string encode(const std::vector<std::uint32_t>& code_points) {
  std::string bytes;
  for (std::uint32_t cp : code_points) {
    if (cp < 0x80) {
      bytes += static_cast<char>(cp);
    } else if (cp < 0x800) {
      bytes += static_cast<char>(0xC0 | (cp >> 6));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes += static_cast<char>(0xE0 | (cp >> 12));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (cp >> 18));
      bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return bytes;
}

std::string expected_description(const Utf8Fault& fault) {
  char text[128];
  if (fault.accepted == 0) {
    std::snprintf(text, sizeof text,
                  "incomplete utf-8 byte sequence from index %zu", fault.index);
  } else {
    std::snprintf(text, sizeof text,
                  "invalid utf-8 sequence of %zu bytes from index %zu",
                  fault.accepted, fault.index);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<Utf8Fault> fault = exec_handoff::find_utf8_fault(bytes);
  const Decoded reference = reference_decode(bytes);

  if (fault.has_value() != reference.fault.has_value()) {
    mismatch("fault found by one decoder only");
  }
  if (!fault) {
    if (encode(reference.code_points) != bytes) {
      mismatch("well-formed bytes do not round-trip");
    }
    return 0;
  }
  if (!(*fault == *reference.fault)) mismatch("faults differ");
  if (fault->index >= size) mismatch("fault index past the end");
  if (fault->accepted > 3) mismatch("more than three bytes accepted");
  if (fault->incomplete() != (fault->accepted == 0)) {
    mismatch("incomplete() disagrees with accepted");
  }
  if (fault->accepted == 0 && fault->index + 4 <= size) {
    mismatch("incomplete sequence with four bytes still to read");
  }
  if (exec_handoff::find_utf8_fault(bytes.substr(0, fault->index))) {
    mismatch("fault in the bytes before the reported one");
  }
  if (exec_handoff::describe_utf8_fault(*fault) !=
      expected_description(*fault)) {
    mismatch("description differs");
  }
  return 0;
}
