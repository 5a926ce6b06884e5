// Values: a query string or form as keys with lists of values, like Go's
// url.Values. Each key keeps its values in the order they were added;
// Encode writes the keys sorted.
//
//   url::Values q;
//   q.Add("filters", R"({"label":["a"]})");
//   q.Set("all", "1");
//   std::string raw = q.Encode();    // "all=1&filters=%7B%22label..."
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::url {

class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key (empty when there is none).
  const std::vector<std::string>& All(std::string_view key) const;
  // Replaces the values of key with value.
  void Set(std::string key, std::string value);
  // Appends value to the values of key.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return m_.empty(); }

  // "k=v&k2=v2" with keys sorted and each part query-escaped.
  std::string Encode() const;

  const Map& map() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map m_;
};

// Parses "a=1&b=2&a=3". Fails at the first bad escape (`invalid URL escape
// "%zz"`) or on a ";" separator ("invalid semicolon separator in query").
[[nodiscard]] Result<Values> ParseQuery(std::string_view query);
// As ParseQuery, keeping the pairs that parse and dropping the others.
Values ParseQueryLenient(std::string_view query);

}  // namespace base::url
