#include "execvp.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "convert_string.hpp"
#include "error_number.hpp"

namespace exec_handoff {

namespace {

// The C library takes char* const[] for historical reasons; it does not
// write through the pointers.
std::vector<char*> argument_vector(const std::vector<std::string_view>& views) {
  std::vector<char*> vector;
  vector.reserve(views.size() + 1);
  for (std::string_view view : views) {
    vector.push_back(const_cast<char*>(view.data()));
  }
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

CallError execvp(const Text& file, const TextList& args) {
  // Conversions work on copies: the texts stay the call's until it ends.
  auto file_string = convert_string(file);
  if (!file_string) return std::move(file_string.error());

  std::vector<CString> converted;
  converted.reserve(args.size());
  for (const Text& arg : args) {
    auto arg_string = convert_string(arg);
    if (!arg_string) {
      // Released in reverse order of making: the strings gathered so far,
      // then the file's; the texts belong to the caller.
      converted.clear();
      return std::move(arg_string.error());
    }
    converted.push_back(std::move(*arg_string));
  }

  // Borrowed views, then the pointer vector closed by a null pointer; no
  // string is copied, and the C strings outlive the system call.
  std::vector<std::string_view> views;
  views.reserve(converted.size());
  for (const CString& arg : converted) {
    views.emplace_back(arg.c_str(), arg.size() - 1);
  }
  std::vector<char*> vector = argument_vector(views);

  ::execvp(file_string->c_str(), vector.data());

  // Still here: the exec failed. errno first, before any release or
  // allocation can overwrite it.
  const ErrorNumber error = last_error_number();
  std::vector<char*>().swap(vector);
  return CallError(StatusCode::GenericFailure,
                   "execvp failed with code " + error_number_text(error));
}

}  // namespace exec_handoff
