#include "base/http/header.h"
#include "base/strings.h"

#include <algorithm>

namespace base::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view TrimOWS(std::string_view s) { return Trim(s, " \t"); }

}  // namespace

bool ValidHeaderFieldName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

namespace {

bool AllToken(std::string_view key) {
  for (char c : key)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (char c : key) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// Room made at the first field: a message's few fields then take one
// allocation, not one per doubling.
constexpr size_t kFirstFields = 8;

// Stored keys are canonical, so a token key matches one regardless of case
// and any other key only as it is; no canonical copy is made for a lookup.
bool KeyMatches(std::string_view stored, std::string_view key, bool token) {
  if (stored.size() != key.size()) return false;
  return token ? EqualFold(stored, key) : stored == key;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!AllToken(out) || IsCanonical(out)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Field* Header::Find(std::string_view key) {
  bool token = AllToken(key);
  for (auto& f : fields_) {
    if (KeyMatches(f.key, key, token)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(std::string_view key) const {
  bool token = AllToken(key);
  for (const auto& f : fields_) {
    if (KeyMatches(f.key, key, token)) return &f;
  }
  return nullptr;
}

std::string Header::Get(std::string_view key) const {
  const Field* f = Find(key);
  if (!f || f->values.empty()) return "";
  return f->values.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const Field* f = Find(key);
  return f ? f->values : std::vector<std::string>{};
}

const std::vector<std::string>* Header::ValuesOf(std::string_view key) const {
  const Field* f = Find(key);
  return f ? &f->values : nullptr;
}

bool Header::Has(std::string_view key) const { return Find(key) != nullptr; }

void Header::Set(std::string_view key, std::string value) {
  if (Field* f = Find(key)) {
    f->values.resize(1);
    f->values.front() = std::move(value);
    return;
  }
  if (fields_.empty()) fields_.reserve(kFirstFields);
  fields_.push_back(Field{CanonicalHeaderKey(key), {}});
  fields_.back().values.push_back(std::move(value));
}

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  if (values.empty()) {
    Del(key);
    return;
  }
  if (Field* f = Find(key)) {
    f->values = std::move(values);
    return;
  }
  fields_.push_back(Field{CanonicalHeaderKey(key), std::move(values)});
}

void Header::Add(std::string_view key, std::string value) {
  if (Field* f = Find(key)) {
    f->values.push_back(std::move(value));
    return;
  }
  if (fields_.empty()) fields_.reserve(kFirstFields);
  fields_.push_back(Field{CanonicalHeaderKey(key), {}});
  fields_.back().values.push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  bool token = AllToken(key);
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return KeyMatches(f.key, key, token); }),
                fields_.end());
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = TrimOWS(value.substr(0, comma));
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool HeaderValuesHaveToken(const Header& h, std::string_view key, std::string_view token) {
  const auto* vs = h.ValuesOf(key);
  if (!vs) return false;
  for (const auto& v : *vs) {
    if (HeaderHasToken(v, token)) return true;
  }
  return false;
}

}  // namespace base::http
