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

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Field* Header::Find(std::string_view canonical) {
  for (auto& f : fields_) {
    if (f.key == canonical) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(std::string_view canonical) const {
  for (const auto& f : fields_) {
    if (f.key == canonical) return &f;
  }
  return nullptr;
}

std::string Header::Get(std::string_view key) const {
  const Field* f = Find(CanonicalHeaderKey(key));
  if (!f || f->values.empty()) return "";
  return f->values.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const Field* f = Find(CanonicalHeaderKey(key));
  return f ? f->values : std::vector<std::string>{};
}

bool Header::Has(std::string_view key) const { return Find(CanonicalHeaderKey(key)) != nullptr; }

void Header::Set(std::string_view key, std::string value) {
  std::vector<std::string> v;
  v.push_back(std::move(value));
  SetValues(key, std::move(v));
}

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  std::string k = CanonicalHeaderKey(key);
  if (values.empty()) {
    Del(k);
    return;
  }
  if (Field* f = Find(k)) {
    f->values = std::move(values);
    return;
  }
  fields_.push_back(Field{std::move(k), std::move(values)});
}

void Header::Add(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  if (Field* f = Find(k)) {
    f->values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{std::move(k), {std::move(value)}});
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == k; }),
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
  for (const auto& v : h.Values(key)) {
    if (HeaderHasToken(v, token)) return true;
  }
  return false;
}

}  // namespace base::http
