// Header: the fields of an HTTP message. Keys are case-insensitive and kept
// in canonical form ("content-type" → "Content-Type"); a key may carry
// several values; iteration follows the order keys were first added.
//
//   base::http::Header h;
//   h.Set("content-type", "application/json");
//   h.Add("X-Tag", "a"); h.Add("x-tag", "b");
//   h.Get("X-TAG");      // "a"; h.Values("x-tag") == {"a", "b"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::http {

// The canonical form of a header key: the first letter and every letter
// after a hyphen upper case, the rest lower case. A key holding a space or
// another byte not allowed in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// A value: one task at a time; copy it to hand it to another task.
class Header {
 public:
  struct Field {
    std::string key;  // canonical
    std::vector<std::string> values;
    friend bool operator==(const Field&, const Field&) = default;
  };

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value of key, in the order added (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  // The values of key without a copy, or null; valid until the next change.
  const std::vector<std::string>* ValuesOf(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces the values of key by value.
  void Set(std::string_view key, std::string value);
  // Replaces the values of key by values; an empty list removes the key.
  void SetValues(std::string_view key, std::vector<std::string> values);
  // Appends value to those of key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  // The field of key in any case.
  Field* Find(std::string_view key);
  const Field* Find(std::string_view key) const;
  std::vector<Field> fields_;
};

// True when value holds token among its comma-separated elements, compared
// without regard to case ("keep-alive, Upgrade" has "upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);
// As above over every value of key in h.
bool HeaderValuesHaveToken(const Header& h, std::string_view key, std::string_view token);

// True when s is a valid field name (an RFC 7230 token).
bool ValidHeaderFieldName(std::string_view s);

}  // namespace base::http
