// A list of texts (command, entry point, shell, capabilities) that JSON may
// also give as one plain text: "echo hi" reads as ["echo hi"].
//
//   std::optional<strslice::StrSlice> cmd;      // null when absent
//   cmd = strslice::StrSlice{"sh", "-c", "date"};
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace engine::api::types::strslice {

class StrSlice : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // Reads a JSON list of texts, or else one JSON text as a list of one.
  // Empty data changes nothing; null makes the list empty. When neither form
  // fits, the list is unchanged and the error of reading a text is returned.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view data);
};

// Written as a plain JSON list; a field that may be absent holds an
// std::optional<StrSlice> (null when absent).
void JsonEncode(base::json::Output& out, const StrSlice& s);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, StrSlice* s);
bool JsonIsEmpty(const StrSlice& s);
std::string JsonTypeName(base::json::Tag<StrSlice>);

}  // namespace engine::api::types::strslice
