// convert_string over arbitrary bytes: a text with a zero byte anywhere is
// refused with GenericFailure "Invalid string" and holds no exception; any
// other text becomes a C string of the same bytes and one terminator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/process/convert_string.hpp"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "convert_string_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool has_zero = false;
  for (std::size_t i = 0; i < size; ++i) has_zero = has_zero || data[i] == 0;

  auto converted = exec_handoff::convert_string(std::move(text));
  if (has_zero) {
    if (converted) mismatch("text with a zero byte accepted");
    const exec_handoff::CallError& error = converted.error();
    if (error.status() != exec_handoff::StatusCode::GenericFailure) {
      mismatch("refusal with another status");
    }
    if (error.reason() != "Invalid string")
      mismatch("refusal with another reason");
    if (error.held_exception() != nullptr)
      mismatch("refusal holds an exception");
    return 0;
  }
  if (!converted) mismatch("text without a zero byte refused");
  if (converted->size() != size + 1) mismatch("size is not length + 1");
  const char* c_string = converted->c_str();
  if (std::memcmp(c_string, data, size) != 0) mismatch("bytes changed");
  if (c_string[size] != '\0') mismatch("no terminator");
  if (std::strlen(c_string) != size) mismatch("C string cut short");
  return 0;
}
