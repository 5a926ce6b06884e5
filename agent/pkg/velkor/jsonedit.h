// ObjectEdit: changes a few members of a JSON object text and keeps every
// other byte as it came: members the proxy does not own, their order, their
// spacing, numbers beyond 2^53. A proxy that edits an engine body uses it
// instead of decoding into records and encoding again, which would drop
// what the records do not know.
//
//   auto obj = velkor::ObjectEdit::Parse(body);
//   if (!obj) return obj.error();
//   obj->Set("AutoRemove", "true");
//   std::string out = obj->Text();
//
// Not for concurrent use; each request makes its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::velkor {

class ObjectEdit {
 public:
  // text must be one JSON object (space around it allowed). Fails with the
  // syntax error, or "not a JSON object" for another kind of value.
  [[nodiscard]] static base::Result<ObjectEdit> Parse(std::string_view text);
  // As Parse for text already known to be valid JSON (it was just decoded
  // whole): it is not checked again.
  [[nodiscard]] static base::Result<ObjectEdit> ParseValid(std::string_view text);

  // The raw bytes of the member named key, or none. Keys match exactly, else
  // without regard to ASCII case, as the engine reads them; the last of
  // several equal keys counts, as the engine keeps the last.
  std::optional<std::string_view> Get(std::string_view key) const;
  // Replaces the value of key by raw_json (which must be valid JSON), or
  // adds the member at the end when there is none.
  void Set(std::string_view key, std::string raw_json);
  // Sets key to a JSON string.
  void SetString(std::string_view key, std::string_view value);
  // Removes every member matching key; true when one was there.
  bool Remove(std::string_view key);

  // The keys of the members not removed, decoded, in order.
  std::vector<std::string> Keys() const;

  // The object with the edits applied.
  std::string Text() const;

 private:
  struct Member {
    std::string key;          // decoded
    std::string quoted_key;   // as written
    std::string value;        // raw bytes, edited in place
    std::string before;       // the bytes from the previous separator to the key
    std::string between;      // from the key's end to the value (the colon and space)
    bool removed = false;
  };
  int Find(std::string_view key) const;

  std::string lead_;   // bytes before the first member ("{" and space)
  std::string trail_;  // bytes after the last value ("}" and space)
  std::vector<std::string> separators_;  // separators_[i] between members i and i+1 (", ")
  std::vector<Member> members_;
};

// ArrayEdit: the same for a JSON array text: elements are replaced in
// place and every other byte (the separators, the space around them, the
// elements left alone) stays as it came.
//
//   auto arr = velkor::ArrayEdit::Parse(raw_binds);
//   arr->Set(0, velkor::QuoteJSON(bind));
//
// Not for concurrent use; each request makes its own.
class ArrayEdit {
 public:
  // text must be one JSON array (space around it allowed). Fails with the
  // syntax error, or "not a JSON array" for another kind of value.
  [[nodiscard]] static base::Result<ArrayEdit> Parse(std::string_view text);

  size_t size() const { return elements_.size(); }
  // The raw bytes of element i (i < size()).
  std::string_view Get(size_t i) const { return elements_[i]; }
  // Replaces element i (i < size()) by raw_json, which must be valid JSON.
  void Set(size_t i, std::string raw_json) { elements_[i] = std::move(raw_json); }
  // Removes element i (i < size()) with the separator before it (after it,
  // for the first).
  void Remove(size_t i);

  // The array with the edits applied.
  std::string Text() const;

 private:
  std::string lead_;                     // bytes before the first element ("[" and space)
  std::string trail_;                    // bytes after the last element ("]" and space)
  std::vector<std::string> separators_;  // separators_[i] between elements i and i+1
  std::vector<std::string> elements_;
};

// The JSON string for s ("<", ">" and "&" escaped as the engine's peers do).
std::string QuoteJSON(std::string_view s);

}  // namespace agent::velkor
