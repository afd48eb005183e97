// Arguments that may be left out: undefined stands for "none given".
#pragma once

#include <optional>

#include "text.hpp"

namespace exec_handoff {

// undefined gives no text; any other value is read as text_from_value reads
// it, with its failure reasons.
Result<std::optional<Text>> optional_text_from_value(napi_env env,
                                                     napi_value value);

// undefined gives no list; any other value is read as text_list_from_value
// reads it.
Result<std::optional<TextList>> optional_text_list_from_value(napi_env env,
                                                              napi_value value);

}  // namespace exec_handoff
