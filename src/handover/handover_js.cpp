// The JavaScript function of the hand-over library, and its export row:
//   handover(file, args, environment, cwd, keepFds, flags, giveBack, user,
//            stdio, umask, rlimits, capabilities)
// environment: an array of "NAME=value" strings, or undefined for the
// process's own block; cwd: a string, or undefined; flags: the bits below;
// giveBack: bytes to move descriptor 0 back by (0: none); user: a user string,
// or undefined; stdio: [] or the sources of 0, 1, 2 and any past them (a
// descriptor, -1 to inherit, -2 for /dev/null); umask: 0 to 0o777, or -1
// for none; rlimits: [resource, soft, hard, ...] (Infinity unlimited, -1
// as it is); capabilities: their numbers, read only with the bit
// `capabilities_given`. handoff.js checks
// every argument first with Node's own wording; the checks here keep the native
// call safe whatever it is given. A failed start is returned, as a plain
// object of its fields, for handoff.js to make the one error of.
#include <array>
#include <string_view>

#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/int32_list.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/number_list.hpp"
#include "../binding/optional_text.hpp"
#include "../binding/propagate.hpp"
#include "../binding/text.hpp"
#include "../process/error_number.hpp"
#include "handover.hpp"

namespace exec_handoff {

namespace {

// The bits of `flags`, as handoff.js spells them.
constexpr std::int32_t order_as_process = 1;
constexpr std::int32_t reset_terminal = 2;
constexpr std::int32_t no_new_privileges = 4;
constexpr std::int32_t home_given = 8;
constexpr std::int32_t capabilities_given = 16;

struct Arguments {
  Text file;
  TextList args;
  std::optional<TextList> environment;
  std::optional<Text> directory;
  std::vector<std::int32_t> keep_fds;
  std::int32_t flags;
  std::int32_t give_back;
  std::optional<Text> user;
  std::vector<std::int32_t> stdio;
  std::int32_t umask;
  std::vector<double> rlimits;
  std::vector<std::int32_t> capabilities;
};

// Every argument is read before any is converted, so the first failing read
// is the one reported.
Result<Arguments> read_arguments(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto values, fetch_arguments<12>(env, info));
  ASSIGN_OR_RETURN(Text file, text_from_value(env, values[0]));
  ASSIGN_OR_RETURN(TextList args, text_list_from_value(env, values[1]));
  ASSIGN_OR_RETURN(std::optional<TextList> environment,
                   optional_text_list_from_value(env, values[2]));
  ASSIGN_OR_RETURN(std::optional<Text> directory,
                   optional_text_from_value(env, values[3]));
  ASSIGN_OR_RETURN(std::vector<std::int32_t> keep_fds,
                   int32_list_from_value(env, values[4]));
  ASSIGN_OR_RETURN(const std::int32_t flags, int32_from_value(env, values[5]));
  ASSIGN_OR_RETURN(const std::int32_t give_back,
                   int32_from_value(env, values[6]));
  ASSIGN_OR_RETURN(std::optional<Text> user,
                   optional_text_from_value(env, values[7]));
  ASSIGN_OR_RETURN(std::vector<std::int32_t> stdio,
                   int32_list_from_value(env, values[8]));
  ASSIGN_OR_RETURN(const std::int32_t umask, int32_from_value(env, values[9]));
  ASSIGN_OR_RETURN(std::vector<double> rlimits,
                   number_list_from_value(env, values[10]));
  ASSIGN_OR_RETURN(std::vector<std::int32_t> capabilities,
                   int32_list_from_value(env, values[11]));
  return Arguments{std::move(file),
                   std::move(args),
                   std::move(environment),
                   std::move(directory),
                   std::move(keep_fds),
                   flags,
                   give_back,
                   std::move(user),
                   std::move(stdio),
                   umask,
                   std::move(rlimits),
                   std::move(capabilities)};
}

// Whole triples only; a resource that is no integer becomes one no system
// has, which the hand-over refuses.
std::vector<LimitRequest> limit_requests(const std::vector<double>& flat) {
  std::vector<LimitRequest> limits;
  limits.reserve(flat.size() / 3);
  for (std::size_t at = 0; at + 2 < flat.size(); at += 3) {
    const double resource = flat[at];
    const bool valid =
        resource >= 0 && resource < 64 &&
        static_cast<double>(static_cast<int>(resource)) == resource;
    limits.push_back(
        {valid ? static_cast<int>(resource) : -1, flat[at + 1], flat[at + 2]});
  }
  return limits;
}

Result<HandoverRequest> convert(Arguments arguments) {
  ASSIGN_OR_RETURN(CString file, convert_string(std::move(arguments.file)));
  ASSIGN_OR_RETURN(CStringVector args,
                   c_string_vector(std::move(arguments.args)));
  std::optional<CStringVector> environment;
  if (arguments.environment) {
    ASSIGN_OR_RETURN(environment,
                     c_string_vector(std::move(*arguments.environment)));
  }
  std::optional<CString> directory;
  if (arguments.directory) {
    ASSIGN_OR_RETURN(CString converted,
                     convert_string(std::move(*arguments.directory)));
    directory.emplace(std::move(converted));
  }
  std::optional<CString> user;
  if (arguments.user) {
    ASSIGN_OR_RETURN(CString converted,
                     convert_string(std::move(*arguments.user)));
    user.emplace(std::move(converted));
  }
  // A shorter list is no rewiring: handoff.js sends none or 3 and more.
  if (arguments.stdio.size() < 3) arguments.stdio.clear();
  // Bits outside the mode are no mask umask would take as given.
  std::optional<mode_t> umask;
  if (arguments.umask >= 0) {
    umask = static_cast<mode_t>(arguments.umask) & 0777;
  }
  std::optional<std::vector<std::int32_t>> capabilities;
  if ((arguments.flags & capabilities_given) != 0) {
    capabilities = std::move(arguments.capabilities);
  }
  return HandoverRequest{std::move(file),
                         std::move(args),
                         std::move(environment),
                         std::move(directory),
                         std::move(arguments.keep_fds),
                         (arguments.flags & order_as_process) != 0,
                         (arguments.flags & reset_terminal) != 0,
                         arguments.give_back,
                         std::move(user),
                         (arguments.flags & home_given) != 0,
                         std::move(arguments.stdio),
                         (arguments.flags & no_new_privileges) != 0,
                         umask,
                         limit_requests(arguments.rlimits),
                         std::move(capabilities)};
}

// A data property as an assignment makes it: writable, enumerable,
// configurable.
napi_property_descriptor field(const char* name, napi_value value) {
  return {name,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          value,
          napi_default_jsproperty,
          nullptr};
}

Result<napi_property_descriptor> string_field(napi_env env, const char* name,
                                              std::string_view text) {
  napi_value value = nullptr;
  RETURN_IF_NAPI_FAILED(
      napi_create_string_utf8(env, text.data(), text.size(), &value),
      "Failed to create napi string value");
  return field(name, value);
}

Result<napi_property_descriptor> int32_field(napi_env env, const char* name,
                                             std::int32_t number) {
  napi_value value = nullptr;
  RETURN_IF_NAPI_FAILED(napi_create_int32(env, number, &value),
                        "Failed to create napi number value");
  return field(name, value);
}

// { code, errno, syscall, description[, fd][, path][, directoryNotRestored] }:
// the error number's name, the C value itself, the call, the kernel's
// wording, the descriptor when the call failed on one, and the same record
// of why the process could not go back to its directory (`path`, when
// known), if it could not. One object and one definition of its fields.
Result<napi_value> failure_value(napi_env env, const SystemFailure& failure,
                                 std::string_view path,
                                 std::optional<napi_value> nested) {
  const ErrorNumber number = ErrorNumber::of(failure.error);
  std::array<napi_property_descriptor, 7> fields{};
  std::size_t count = 0;
  ASSIGN_OR_RETURN(fields[count++], string_field(env, "code", number.name()));
  ASSIGN_OR_RETURN(fields[count++], int32_field(env, "errno", failure.error));
  ASSIGN_OR_RETURN(fields[count++],
                   string_field(env, "syscall", failure.syscall));
  ASSIGN_OR_RETURN(fields[count++],
                   string_field(env, "description", number.description()));
  if (failure.fd) {
    ASSIGN_OR_RETURN(fields[count++], int32_field(env, "fd", *failure.fd));
  }
  if (!path.empty()) {
    ASSIGN_OR_RETURN(fields[count++], string_field(env, "path", path));
  }
  // Read through fields.data() below, which cppcheck does not follow.
  // cppcheck-suppress unreadVariable
  if (nested) fields[count++] = field("directoryNotRestored", *nested);
  napi_value object = nullptr;
  RETURN_IF_NAPI_FAILED(napi_create_object(env, &object),
                        "Failed to create the hand-over failure");
  RETURN_IF_NAPI_FAILED(
      napi_define_properties(env, object, count, fields.data()),
      "Failed to define the fields of the hand-over failure");
  return object;
}

// { unknown: 'user' or 'group', name }: a name the database does not hold.
Result<napi_value> unknown_value(napi_env env, const UnknownName& unknown) {
  std::array<napi_property_descriptor, 2> fields{};
  ASSIGN_OR_RETURN(fields[0], string_field(env, "unknown", unknown.kind));
  ASSIGN_OR_RETURN(fields[1], string_field(env, "name", unknown.name));
  napi_value object = nullptr;
  RETURN_IF_NAPI_FAILED(napi_create_object(env, &object),
                        "Failed to create the hand-over failure");
  RETURN_IF_NAPI_FAILED(
      napi_define_properties(env, object, fields.size(), fields.data()),
      "Failed to define the fields of the hand-over failure");
  return object;
}

Result<napi_value> failure_value(napi_env env, const HandoverFailure& outcome) {
  if (outcome.unknown) return unknown_value(env, *outcome.unknown);
  std::optional<napi_value> nested;
  if (outcome.directory_not_restored) {
    ASSIGN_OR_RETURN(nested,
                     failure_value(env, *outcome.directory_not_restored,
                                   outcome.lost_directory, std::nullopt));
  }
  return failure_value(env, outcome.failure, {}, nested);
}

Result<napi_value> call(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(Arguments arguments, read_arguments(env, info));
  ASSIGN_OR_RETURN(const HandoverRequest request,
                   convert(std::move(arguments)));
  return failure_value(env, handover(request));
}

[[gnu::init_priority(export_priority::handover)]]
const ExportRegistration registration("handover", handover_js_function);

}  // namespace

Result<napi_value> handover_js_function(napi_env env) {
  return create_js_function(env, "handover", native_callback<call>, "handover");
}

}  // namespace exec_handoff
