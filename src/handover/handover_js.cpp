// The JavaScript function handover(file, args, environment, cwd, keepFds)
// of the hand-over library, and its export row. handoff.js checks every
// argument first with Node's own wording; the checks here keep the native
// call safe whatever it is given.
#include <string>

#include "../binding/array.hpp"
#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/text.hpp"
#include "../process/error_number.hpp"
#include "handover.hpp"

namespace exec_handoff {

namespace {

Result<std::vector<std::int32_t>> int32_list_from_value(napi_env env,
                                                        napi_value value) {
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  std::vector<std::int32_t> list;
  for (std::uint32_t index = 0; index < *length; ++index) {
    auto element = array_element(env, value, index);
    if (!element) return std::unexpected(std::move(element.error()));
    auto number = int32_from_value(env, *element);
    if (!number) return std::unexpected(std::move(number.error()));
    list.push_back(*number);
  }
  return list;
}

// undefined: no change of directory.
Result<std::optional<Text>> optional_text_from_value(napi_env env,
                                                     napi_value value) {
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, value, &type);
      status != napi_ok) {
    return fail(status);
  }
  if (type == napi_undefined) return std::optional<Text>();
  auto text = text_from_value(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<Text>(std::move(*text));
}

Result<std::vector<CString>> c_strings(const TextList& list) {
  std::vector<CString> strings;
  strings.reserve(list.size());
  for (std::size_t at = 0; at < list.size(); ++at) {
    auto string = convert_string(Text(list[at]));
    if (!string) return std::unexpected(std::move(string.error()));
    strings.push_back(std::move(*string));
  }
  return strings;
}

struct Arguments {
  Text file;
  TextList args;
  TextList environment;
  std::optional<Text> directory;
  std::vector<std::int32_t> keep_fds;
};

// Every argument is read before any is converted, so the first failing read
// is the one reported.
Result<Arguments> read_arguments(napi_env env, napi_callback_info info) {
  auto values = fetch_arguments<5>(env, info);
  if (!values) return std::unexpected(std::move(values.error()));
  auto file = text_from_value(env, (*values)[0]);
  if (!file) return std::unexpected(std::move(file.error()));
  auto args = text_list_from_value(env, (*values)[1]);
  if (!args) return std::unexpected(std::move(args.error()));
  auto environment = text_list_from_value(env, (*values)[2]);
  if (!environment) return std::unexpected(std::move(environment.error()));
  auto directory = optional_text_from_value(env, (*values)[3]);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto keep_fds = int32_list_from_value(env, (*values)[4]);
  if (!keep_fds) return std::unexpected(std::move(keep_fds.error()));
  return Arguments{std::move(*file), std::move(*args), std::move(*environment),
                   std::move(*directory), std::move(*keep_fds)};
}

Result<HandoverRequest> convert(Arguments arguments) {
  auto file = convert_string(std::move(arguments.file));
  if (!file) return std::unexpected(std::move(file.error()));
  auto args = c_strings(std::move(arguments.args));
  if (!args) return std::unexpected(std::move(args.error()));
  auto environment = c_strings(std::move(arguments.environment));
  if (!environment) return std::unexpected(std::move(environment.error()));
  std::optional<CString> directory;
  if (arguments.directory) {
    auto converted = convert_string(std::move(*arguments.directory));
    if (!converted) return std::unexpected(std::move(converted.error()));
    directory.emplace(std::move(*converted));
  }
  return HandoverRequest{std::move(*file), std::move(*args),
                         std::move(*environment), std::move(directory),
                         std::move(arguments.keep_fds)};
}

Done set_property(napi_env env, napi_value object, const char* name,
                  napi_value value) {
  if (const napi_status status =
          napi_set_named_property(env, object, name, value);
      status != napi_ok) {
    return fail(status, std::string("Failed to set `") + name +
                            "` on the hand-over error");
  }
  return {};
}

Result<napi_value> string_value(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  if (const napi_status status =
          napi_create_string_utf8(env, text.data(), text.size(), &value);
      status != napi_ok) {
    return fail(status, "Failed to create napi string value");
  }
  return value;
}

Result<napi_value> int32_value(napi_env env, std::int32_t number) {
  napi_value value = nullptr;
  if (const napi_status status = napi_create_int32(env, number, &value);
      status != napi_ok) {
    return fail(status, "Failed to create napi number value");
  }
  return value;
}

// An Error with `code` the error number's name, the message
// "<syscall> failed with code <name>: <description>", `errno` the number
// itself, `syscall`, and `fd` when the call failed on a descriptor.
Result<napi_value> system_error_value(napi_env env,
                                      const SystemFailure& failure) {
  const ErrorNumber number = ErrorNumber::of(failure.error);
  std::string reason(failure.syscall);
  reason += " failed with code ";
  reason += error_number_text(number);
  auto code = string_value(env, number.name());
  if (!code) return code;
  auto message = string_value(env, reason);
  if (!message) return message;
  napi_value error = nullptr;
  if (const napi_status status =
          napi_create_error(env, *code, *message, &error);
      status != napi_ok) {
    return fail(status, "Failed to create the hand-over error");
  }
  auto errno_value = int32_value(env, failure.error);
  if (!errno_value) return errno_value;
  if (auto set = set_property(env, error, "errno", *errno_value); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto syscall = string_value(env, failure.syscall);
  if (!syscall) return syscall;
  if (auto set = set_property(env, error, "syscall", *syscall); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (failure.fd) {
    auto fd = int32_value(env, *failure.fd);
    if (!fd) return fd;
    if (auto set = set_property(env, error, "fd", *fd); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return error;
}

CallError system_error(napi_env env, const SystemFailure& failure) {
  auto error = system_error_value(env, failure);
  if (!error) return std::move(error.error());
  napi_ref held = nullptr;
  if (const napi_status status = napi_create_reference(env, *error, 1, &held);
      status != napi_ok) {
    return CallError(status, "Create Error reference failed");
  }
  return CallError::holding(held, {});
}

Result<napi_value> call(napi_env env, napi_callback_info info) {
  auto arguments = read_arguments(env, info);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  auto request = convert(std::move(*arguments));
  if (!request) return std::unexpected(std::move(request.error()));
  const SystemFailure failure = handover(*request);
  return std::unexpected(system_error(env, failure));
}

[[gnu::init_priority(export_priority::handover)]]
const ExportRegistration registration("handover", handover_js_function);

}  // namespace

Result<napi_value> handover_js_function(napi_env env) {
  return create_js_function(env, "handover", native_callback<call>, "handover");
}

}  // namespace exec_handoff
