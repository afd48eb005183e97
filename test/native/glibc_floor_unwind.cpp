// Linked as the shipped library is (static C++ runtime and unwinder, the
// glibc stand-ins, --gc-sections): a C++ exception thrown and caught here
// can only find its unwind tables through the stand-in _dl_find_object.
// Exits 0 when the exception arrives intact at its handler.

#include <cstdio>
#include <stdexcept>
#include <string>

[[gnu::noinline]] void throw_deep(int depth) {
  if (depth == 0) throw std::runtime_error(std::string(40, 'x'));
  throw_deep(depth - 1);
  std::puts("unreachable");
}

int main() {
  try {
    throw_deep(8);
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()) == std::string(40, 'x')) return 0;
    std::fputs("caught the exception with the wrong message\n", stderr);
    return 1;
  }
  std::fputs("no exception\n", stderr);
  return 1;
}
