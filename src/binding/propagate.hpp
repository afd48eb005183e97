// Propagation of a failed step, so that no status and no error is ever
// dropped on the way up: the module's counterpart of Node's STATUS_CALL and
// node-addon-api's NAPI_THROW_IF_FAILED, for std::expected results.
//
//   ASSIGN_OR_RETURN(auto file, text_from_value(env, value));
//   RETURN_IF_ERROR(do_not_close_on_exit(fd));
//   RETURN_IF_NAPI_FAILED(napi_get_undefined(env, &undefined), "reason");
//   RETURN_IF_NAPI_FAILED(napi_typeof(env, value, &type), "");  // no reason
//
// Each returns from the enclosing function with the failure; the reason of
// RETURN_IF_NAPI_FAILED is evaluated only on failure, so a reason that is
// built costs nothing on the main path.
#pragma once

#include <expected>
#include <utility>

#include "call_error.hpp"

#define EXEC_HANDOFF_CONCAT_INNER(a, b) a##b
#define EXEC_HANDOFF_CONCAT(a, b) EXEC_HANDOFF_CONCAT_INNER(a, b)

// The declaration and the name of the held result are spliced in as they
// are: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSIGN_OR_RETURN(declaration, expression)                              \
  ASSIGN_OR_RETURN_WITH(EXEC_HANDOFF_CONCAT(assigned_, __LINE__), declaration, \
                        expression)
#define ASSIGN_OR_RETURN_WITH(result, declaration, expression)    \
  auto result = (expression);                                     \
  if (!result) return std::unexpected(std::move(result.error())); \
  declaration = std::move(*result)
// NOLINTEND(bugprone-macro-parentheses)

#define RETURN_IF_ERROR(expression)                       \
  do {                                                    \
    if (auto checked = (expression); !checked) {          \
      return std::unexpected(std::move(checked.error())); \
    }                                                     \
  } while (false)

#define RETURN_IF_NAPI_FAILED(call, reason)                     \
  do {                                                          \
    if (const napi_status called = (call); called != napi_ok) { \
      return ::exec_handoff::fail(called, (reason));            \
    }                                                           \
  } while (false)
