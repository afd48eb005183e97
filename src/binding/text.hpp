// JavaScript strings and arrays of strings taken in as native text.
#pragma once

#include <string>

#include "call_error.hpp"
#include "text_list.hpp"

namespace exec_handoff {

// UTF-8 as the host delivers it, with an explicit length; it may hold zero
// bytes, which the caller decides about.
using Text = std::string;

// The main path is two string reads and one allocation: no type query and no
// validation. Only a failed read builds a description of the value.
Result<Text> text_from_value(napi_env env, napi_value value);

// The length is read once; elements that getters add or remove meanwhile do
// not change the number of steps. Every element is read straight into the
// list's one block: no allocation per text.
Result<TextList> text_list_from_value(napi_env env, napi_value value);

}  // namespace exec_handoff
