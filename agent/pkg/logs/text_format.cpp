/*
 * Puts a log value in quotes only where bare text would be ambiguous.
 */
#include "agent/pkg/logs/text_format.h"

#include "base/errors.h"

namespace agent::logs::detail {

std::string QuoteIfNeeded(std::string_view s) {
  bool quote = s.empty();
  // Unsigned, so UTF-8 bytes from 0x80 up do not count as below a blank.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '=' || c == '\\') {
      quote = true;
      break;
    }
  }
  return quote ? base::Quote(s) : std::string(s);
}

}  // namespace agent::logs::detail
