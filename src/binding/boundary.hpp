// The one way from the engine into module code.
//
// Every native callback, the module entry and every static initialiser runs
// its body through `guarded`, so no C++ exception ever unwinds into the host
// or the dynamic loader. The only exception the module can meet is
// std::bad_alloc from a container or a string; exhausted memory is not turned
// into a JavaScript error (building that error would need memory too), it
// ends the process with a diagnostic of our own instead of libstdc++'s
// terminate trace.
#pragma once

#include <new>
#include <string_view>

namespace exec_handoff {

// Writes "exec-handoff: <what>" to standard error and aborts. Uses write(2)
// directly: stdio may itself be unable to allocate.
[[noreturn]] void die(std::string_view what) noexcept;

template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    die("out of memory");
  } catch (...) {
    die("unexpected C++ exception inside a native call");
  }
}

}  // namespace exec_handoff
