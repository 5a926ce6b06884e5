// Text helpers shared by the log writers of this folder.
#pragma once

#include <string>
#include <string_view>

namespace agent::logs::detail {

// s as it is, or in double quotes with escapes when it is empty or holds a
// blank, a control character, '"', '=' or '\\' (so key=value stays readable
// and unambiguous).
std::string QuoteIfNeeded(std::string_view s);

}  // namespace agent::logs::detail
