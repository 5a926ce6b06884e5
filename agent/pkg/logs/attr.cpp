/*
 * Turns a typed log value into plain text with one branch per kind; the kind is the index of the
 * variant's active type, so each branch reads the type that is stored.
 */
#include "agent/pkg/logs/attr.h"

#include "base/duration.h"
#include "base/timefmt.h"

namespace agent::logs {

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kEmpty: return "";
    case Kind::kString: return str();
    case Kind::kInt: return std::to_string(int64());
    case Kind::kUint: return std::to_string(uint64());
    case Kind::kFloat: return fmt::format("{}", float64());
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kDuration: return base::FormatDuration(duration());
    case Kind::kTime: return base::FormatRFC3339Nano(time());
    // An error value may hold no error, and then has no message to print.
    case Kind::kError: return error() ? error().Message() : "<nil>";
    case Kind::kStrings: {
      std::string out = "[";
      for (size_t i = 0; i < strings().size(); ++i) {
        // Items are not quoted, so the items "a b" and "c" print as [a b c].
        if (i) out += ' ';
        out += strings()[i];
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace agent::logs
