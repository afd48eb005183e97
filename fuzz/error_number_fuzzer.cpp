// ErrorNumber::of and error_number_text for every int the input spells (four
// bytes each): the number is kept exactly when it is a Linux error number,
// the catch-all otherwise; the name is the C library's own name for it; the
// text is the name, ": " and a description of printable ASCII, and the
// catch-all never carries the number it stood for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/process/error_number.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, int number) {
  std::fprintf(stderr, "error_number_fuzzer: %s (%d)\n", what, number);
  std::abort();
}

bool printable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void check(int number) {
  using exec_handoff::ErrorNumber;
  const ErrorNumber error = ErrorNumber::of(number);
  // glibc 2.32 and later name every Linux error number and nothing else
  // between 1 and 133 (41 and 58 are gaps), exactly as the kernel does.
  const char* libc_name =
      number > 0 && number <= 133 ? strerrorname_np(number) : nullptr;
  if (libc_name != nullptr) {
    if (error.value() != number)
      mismatch("a Linux number was not kept", number);
    if (error.name() != libc_name)
      mismatch("name differs from the C library's", number);
  } else {
    if (error.value() != ErrorNumber::catch_all)
      mismatch("not the catch-all", number);
    if (error.name() != "UnknownErrno" ||
        error.description() != "Unknown errno") {
      mismatch("catch-all texts differ", number);
    }
  }
  if (!(error == ErrorNumber::of(error.value())))
    mismatch("not idempotent", number);
  if (!printable(error.name()) || !printable(error.description())) {
    mismatch("text not printable", number);
  }
  const std::string text = exec_handoff::error_number_text(error);
  std::string expected(error.name());
  expected += ": ";
  expected += error.description();
  if (text != expected) mismatch("text is not name: description", number);
  if (error.value() == ErrorNumber::catch_all &&
      text.find_first_of("0123456789") != std::string::npos) {
    mismatch("the catch-all text carries a number", number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  for (std::size_t at = 0; at + sizeof(int) <= size; at += sizeof(int)) {
    int number = 0;
    std::memcpy(&number, data + at, sizeof number);
    check(number);
  }
  // The trailing bytes as a small number, so short inputs reach the table.
  if (size % sizeof(int) != 0) {
    check(static_cast<int>(data[size - 1]) - 8);
  }
  return 0;
}
