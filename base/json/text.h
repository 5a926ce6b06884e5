// Operations on JSON text as such: checking, compacting and indenting it,
// as Go's json.Valid, json.Compact and json.Indent.
//
//   auto pretty = base::json::Indent(R"({"a":[1,2]})", "", "  ");
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json {

// True when src is one JSON value with optional space around it.
bool Valid(std::string_view src);
// src without insignificant space. Fails with a SyntaxError.
[[nodiscard]] Result<std::string> Compact(std::string_view src);
// src with each array element and object member on a new line that starts
// with prefix and one indent per level; empty arrays and objects stay [] and
// {}. Leading space is dropped, trailing space kept, as Go does. Fails with a
// SyntaxError.
[[nodiscard]] Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent);

// Appends valid (text that passed Validate) without insignificant space.
void AppendCompact(std::string* dst, std::string_view valid);

}  // namespace base::json
