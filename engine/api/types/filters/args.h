// Filter arguments for list, prune and event calls: keys, each with a set of
// values, sent to the engine as the one JSON query parameter "filters".
//
//   filters::Args args = filters::NewArgs({filters::Arg("label", "app=web")});
//   args.Add("status", "running");
//   auto q = filters::ToParamWithVersion(client_version, args);   // Result<std::string>
//
// Keys and values compare exactly (case-sensitive). An Args is built by one
// task and then only read; it is not safe for concurrent change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::json {
class Input;
class Output;
}  // namespace base::json

namespace engine::api::types::filters {

// One key and value, to build arguments from a list.
struct KeyValuePair {
  std::string Key;
  std::string Value;
};

inline KeyValuePair Arg(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

// A bad filter key or value: "invalid filter" (no key), "invalid filter
// 'key'", or with values "invalid filter 'dangling=[maybe yes]'". Of the
// invalid-argument kind.
class invalidFilter : public base::ErrorNode {
 public:
  invalidFilter(std::string filter, std::optional<std::vector<std::string>> value)
      : Filter(std::move(filter)), Value(std::move(value)) {}
  std::string Text() const override;
  bool HasKind(const base::Kind& k) const override;

  std::string Filter;
  std::optional<std::vector<std::string>> Value;
};

class Args {
 public:
  // Each key's values, in byte order ("no fixed order" for callers). The
  // flag is true for every value put in with Add; JSON may carry false.
  using Fields = std::map<std::string, std::map<std::string, bool>>;

  // The empty set of arguments.
  Args() = default;
  explicit Args(Fields fields) : fields_(std::move(fields)) {}

  // Puts value into key's set, creating the set.
  void Add(const std::string& key, const std::string& value);
  // Takes value out of key's set; an emptied set takes the key with it. A
  // missing key or value changes nothing.
  void Del(const std::string& key, const std::string& value);
  // Key's values (empty when absent).
  std::vector<std::string> Get(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // The number of keys.
  size_t Len() const { return fields_.size(); }
  // True when key is present, even with no values.
  bool Contains(const std::string& key) const { return fields_.count(key) > 0; }

  // Each is true when key has no values; otherwise:
  // ExactMatch: value is one of them.
  bool ExactMatch(const std::string& key, const std::string& value) const;
  // UniqueExactMatch: key has exactly one value, and it is value.
  bool UniqueExactMatch(const std::string& key, const std::string& value) const;
  // FuzzyMatch: value is one of them, or one of them is a prefix of it.
  bool FuzzyMatch(const std::string& key, const std::string& value) const;
  // Match: value is one of them, or one of them, as a regular expression,
  // matches somewhere in value (an invalid expression never matches).
  bool Match(const std::string& key, const std::string& value) const;
  // MatchKVList: sources is not empty and every value "name" or
  // "name=text" has name in sources (with that text, when given).
  bool MatchKVList(const std::string& key, const std::map<std::string, std::string>& sources) const;

  // Reads key as a flag: "1"/"true" or "0"/"false". An absent key gives the
  // default and no error; a key without values, or with both or neither
  // kind of value, gives the default and an invalidFilter.
  [[nodiscard]] std::pair<bool, base::Error> GetBoolOrDefault(const std::string& key, bool default_value) const;

  // An invalidFilter for the first key that is not accepted; else success.
  [[nodiscard]] base::Error Validate(const std::set<std::string, std::less<>>& accepted) const;

  // Calls fn with each of key's values; fn's first error stops the walk and
  // is returned. An absent key gives success.
  [[nodiscard]] base::Error WalkValues(const std::string& key,
                                       const std::function<base::Error(const std::string&)>& fn) const;

  // A deep copy.
  Args Clone() const { return *this; }

  // The object-of-objects JSON form, {"key":{"value":true}} with keys in
  // byte order at both levels; empty arguments give {}.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;
  // Reads the object-of-objects form (null gives no arguments) and adds its
  // keys and values to these. Fails on any other shape.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view raw);

  const Fields& fields() const { return fields_; }

  friend bool operator==(const Args&, const Args&) = default;
  friend base::Error JsonDecode(base::json::Input& in, Args* args);

 private:
  Fields fields_;
};

// The JSON codec's hooks, so Args can be a field of a described record:
// written as MarshalJSON writes it, read as UnmarshalJSON reads it.
void JsonEncode(base::json::Output& out, const Args& args);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, Args* args);

// Arguments holding the pairs.
Args NewArgs(const std::vector<KeyValuePair>& initial = {});

// The JSON form of args, or "" when there are no keys (so no parameter is
// sent). Fails only when encoding fails.
[[nodiscard]] base::Result<std::string> ToJSON(const Args& args);

// Reads the JSON that ToJSON writes (the empty text gives no arguments), or
// the older list form {"key":["value"]} that engines before API 1.22 read.
[[nodiscard]] base::Result<Args> FromJSON(std::string_view text);

// The "filters" query value for an engine speaking version: "" when args is
// empty (or cannot be encoded), the older list form below version 1.22,
// else ToJSON's text.
[[nodiscard]] base::Result<std::string> ToParamWithVersion(std::string_view version, const Args& args);

// Rewrites the object-of-objects text into the list form, keeping only the
// values whose flag is true: {"key":["value",...]}, keys in byte order.
[[nodiscard]] base::Result<std::string> encodeLegacyFilters(std::string_view current_format);

}  // namespace engine::api::types::filters
