// Header: the fields of an HTTP message. Keys are case-insensitive and kept
// in canonical form ("content-type" → "Content-Type"); a key may carry
// several values; iteration follows the order keys were first added.
//
//   base::http::Header h;
//   h.Set("content-type", "application/json");
//   h.Add("X-Tag", "a"); h.Add("x-tag", "b");
//   h.Get("X-TAG");      // "a"; h.Values("x-tag") == {"a", "b"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

// The canonical form of a header key: the first letter and every letter
// after a hyphen upper case, the rest lower case. A key holding a space or
// another byte not allowed in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// The values of one field, in the order added: a list of strings that
// holds the usual single value without an allocation of its own. Reads as
// a std::vector<std::string> (and converts to one).
// A value: one task at a time.
class HeaderValues {
 public:
  using value_type = std::string;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using size_type = size_t;

  HeaderValues() = default;
  explicit HeaderValues(std::vector<std::string> values);
  explicit HeaderValues(std::string one) : one_(std::move(one)), has_one_(true) {}

  size_t size() const { return many_.empty() ? (has_one_ ? 1 : 0) : many_.size(); }
  bool empty() const { return size() == 0; }
  std::string* begin() { return many_.empty() ? &one_ : many_.data(); }
  std::string* end() { return begin() + size(); }
  const std::string* begin() const { return many_.empty() ? &one_ : many_.data(); }
  const std::string* end() const { return begin() + size(); }
  std::string& operator[](size_t i) { return begin()[i]; }
  const std::string& operator[](size_t i) const { return begin()[i]; }
  std::string& front() { return *begin(); }
  const std::string& front() const { return *begin(); }
  std::string& back() { return end()[-1]; }
  const std::string& back() const { return end()[-1]; }

  void push_back(std::string v);
  // Leaves value as the only one.
  void assign_one(std::string v);
  void clear();

  operator std::vector<std::string>() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b);
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b);

 private:
  friend class Header;
  // assign_one from bytes, into the room one_ already has.
  void AssignView(std::string_view v);

  // One value lives in one_; from the second on all of them in many_.
  std::string one_;
  std::vector<std::string> many_;
  bool has_one_ = false;
};

// A value: one task at a time; copy it to hand it to another task.
class Header {
 public:
  struct Field {
    std::string key;  // canonical
    HeaderValues values;
    friend bool operator==(const Field&, const Field&) = default;
  };

  Header() = default;
  // A copy has room for a few more fields, which a copy usually gets.
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // The same without a copy; valid until the next change.
  std::string_view GetView(std::string_view key) const;
  // Every value of key, in the order added (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  // The values of key without a copy, or null; valid until the next change.
  const HeaderValues* ValuesOf(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces the values of key by value.
  void Set(std::string_view key, std::string value);
  // Replaces the values of key by values; an empty list removes the key.
  void SetValues(std::string_view key, std::vector<std::string> values);
  void SetValues(std::string_view key, const HeaderValues& values);
  // Appends value to those of key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  // Add for a field name that a message parser has already checked to be a
  // token (and, with canonical, found in canonical form); names set by code
  // go through Add.
  void AddParsed(std::string_view key, std::string value, bool canonical = false);
  // The same for a head parser that has made key canonical itself: the
  // field is built in place, and a repeated key is found by plain compare.
  void AddCanonical(std::string_view key, std::string_view value);
  // Set for a key already in canonical form (a name the caller spells
  // canonically, as CanonicalHeaderKey gives it): found by plain compare,
  // the field built in place.
  void SetCanonical(std::string_view key, std::string_view value);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() {
    fields_.clear();
    invalid_ = 0;
  }
  // True when every key is a valid field name (see ValidHeaderFieldName).
  bool KeysValid() const { return invalid_ == 0; }

  friend bool operator==(const Header& a, const Header& b) { return a.fields_ == b.fields_; }
  friend std::string CanonicalHeaderKey(std::string_view key);

 private:
  struct Lookup;
  Field* Find(const Lookup& l);
  const Field* Find(const Lookup& l) const;
  void Append(const Lookup& l, HeaderValues values);
  void AddValue(const Lookup& l, std::string value);
  void PutCanonical(std::string_view key, std::string_view value, bool replace);
  // SetValues of either form; an empty list removes the key.
  void Replace(std::string_view key, HeaderValues values);

  std::vector<Field> fields_;
  // Keys that are no valid field names.
  uint32_t invalid_ = 0;
};

// True when value holds token among its comma-separated elements, compared
// without regard to case ("keep-alive, Upgrade" has "upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);
// As above over every value of key in h.
bool HeaderValuesHaveToken(const Header& h, std::string_view key, std::string_view token);

// True when s is a valid field name (an RFC 7230 token).
bool ValidHeaderFieldName(std::string_view s);

}  // namespace base::http
