#include "base/http/header.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace base::http {

namespace {

// Classes of a byte in a field name, from one table rather than a switch:
// names are looked at on every lookup.
constexpr uint8_t kToken = 1;
constexpr uint8_t kLower = 2;
constexpr uint8_t kUpper = 4;

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kToken | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kToken | kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = kToken;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

uint8_t ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

std::string_view TrimOWS(std::string_view s) { return Trim(s, " \t"); }

// Room made at the first field: a message's few fields then take one
// allocation, not one per doubling.
constexpr size_t kFirstFields = 8;

bool AllToken(std::string_view key) {
  for (char c : key)
    if (!(ClassOf(c) & kToken)) return false;
  return true;
}

}  // namespace

// A key as looked up. Nothing is computed ahead: most lookups are settled
// by the lengths of the stored keys, the rest mostly by their first bytes.
struct Header::Lookup {
  explicit Lookup(std::string_view k, bool parsed = false, bool canonical = false)
      : key(k), parsed(parsed || canonical), canonical(canonical) {}

  // Stored keys are canonical, so a token key matches one regardless of
  // case and any other key only as it is.
  bool Matches(const std::string& stored) const {
    if (stored.size() != key.size()) return false;
    const char* a = stored.data();
    const char* b = key.data();
    bool exact = true;
    for (size_t i = 0; i < key.size(); ++i) {
      if (a[i] == b[i]) continue;
      // Bytes that differ only in the case of a letter.
      if ((a[i] | 0x20) != (b[i] | 0x20) || !(ClassOf(a[i]) & (kLower | kUpper))) return false;
      exact = false;
    }
    // Equal but for case: stored is then a token (letters fold to letters,
    // the rest is equal), so key matches when it is one too.
    return exact || parsed || AllToken(key);
  }

  // The key as stored: canonical when it is a token, as it is otherwise.
  std::string Stored() const {
    if (canonical) return std::string(key);
    // Most keys come canonical: one look decides, a copy follows.
    uint8_t all = kToken;
    bool upper = true, as_is = true;
    for (char c : key) {
      uint8_t k = ClassOf(c);
      all &= k;
      as_is = as_is && !(k & (upper ? kLower : kUpper));
      upper = c == '-';
    }
    if (as_is || (!parsed && !all)) return std::string(key);
    std::string out(key);
    upper = true;
    for (char& c : out) {
      uint8_t k = ClassOf(c);
      if (upper && (k & kLower)) c = static_cast<char>(c - 'a' + 'A');
      else if (!upper && (k & kUpper)) c = static_cast<char>(c - 'A' + 'a');
      upper = c == '-';
    }
    return out;
  }

  bool Valid() const { return !key.empty() && (parsed || AllToken(key)); }

  std::string_view key;
  bool parsed;     // a parser's field name, known to be a token
  bool canonical;  // known to be in canonical form already
};

bool ValidHeaderFieldName(std::string_view s) { return !s.empty() && AllToken(s); }

std::string CanonicalHeaderKey(std::string_view key) { return Header::Lookup(key).Stored(); }

HeaderValues::HeaderValues(std::vector<std::string> values) {
  if (values.size() == 1) {
    one_ = std::move(values.front());
    has_one_ = true;
  } else if (values.size() > 1) {
    many_ = std::move(values);
  }
}

void HeaderValues::push_back(std::string v) {
  if (!many_.empty()) {
    many_.push_back(std::move(v));
  } else if (!has_one_) {
    one_ = std::move(v);
    has_one_ = true;
  } else {
    many_.reserve(4);
    many_.push_back(std::move(one_));
    many_.push_back(std::move(v));
    one_.clear();
    has_one_ = false;
  }
}

void HeaderValues::assign_one(std::string v) {
  many_.clear();
  one_ = std::move(v);
  has_one_ = true;
}

void HeaderValues::AssignView(std::string_view v) {
  many_.clear();
  one_.assign(v.data(), v.size());
  has_one_ = true;
}

void HeaderValues::clear() {
  many_.clear();
  one_.clear();
  has_one_ = false;
}

bool operator==(const HeaderValues& a, const HeaderValues& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Header::Header(const Header& other) : invalid_(other.invalid_) {
  if (other.fields_.empty()) return;
  fields_.reserve(std::max(kFirstFields, other.fields_.size() + 4));
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
}

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  if (fields_.capacity() < other.fields_.size() + 4) {
    fields_.clear();
    fields_.reserve(std::max(kFirstFields, other.fields_.size() + 4));
  }
  fields_.assign(other.fields_.begin(), other.fields_.end());
  invalid_ = other.invalid_;
  return *this;
}

Header::Header(Header&& other) noexcept : fields_(std::move(other.fields_)), invalid_(other.invalid_) {
  other.fields_.clear();
  other.invalid_ = 0;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  invalid_ = other.invalid_;
  other.fields_.clear();
  other.invalid_ = 0;
  return *this;
}

Header::Field* Header::Find(const Lookup& l) {
  for (auto& f : fields_) {
    if (l.Matches(f.key)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(const Lookup& l) const {
  for (const auto& f : fields_) {
    if (l.Matches(f.key)) return &f;
  }
  return nullptr;
}

void Header::Append(const Lookup& l, HeaderValues values) {
  if (fields_.empty()) fields_.reserve(kFirstFields);
  if (!l.Valid()) ++invalid_;
  fields_.push_back(Field{l.Stored(), std::move(values)});
}

std::string Header::Get(std::string_view key) const { return std::string(GetView(key)); }

std::string_view Header::GetView(std::string_view key) const {
  const Field* f = Find(Lookup(key));
  if (!f || f->values.empty()) return {};
  return f->values.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const Field* f = Find(Lookup(key));
  return f ? std::vector<std::string>(f->values) : std::vector<std::string>{};
}

const HeaderValues* Header::ValuesOf(std::string_view key) const {
  const Field* f = Find(Lookup(key));
  return f ? &f->values : nullptr;
}

bool Header::Has(std::string_view key) const { return Find(Lookup(key)) != nullptr; }

void Header::Set(std::string_view key, std::string value) {
  Lookup l(key);
  if (Field* f = Find(l)) {
    f->values.assign_one(std::move(value));
    return;
  }
  Append(l, HeaderValues(std::move(value)));
}

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  Replace(key, HeaderValues(std::move(values)));
}

void Header::SetValues(std::string_view key, const HeaderValues& values) { Replace(key, values); }

void Header::Replace(std::string_view key, HeaderValues values) {
  if (values.empty()) {
    Del(key);
    return;
  }
  Lookup l(key);
  if (Field* f = Find(l)) {
    f->values = std::move(values);
    return;
  }
  Append(l, std::move(values));
}

void Header::Add(std::string_view key, std::string value) { AddValue(Lookup(key), std::move(value)); }

void Header::AddParsed(std::string_view key, std::string value, bool canonical) {
  AddValue(Lookup(key, /*parsed=*/true, canonical), std::move(value));
}

// A key spelled canonically needs only a plain compare.
void Header::PutCanonical(std::string_view key, std::string_view value, bool replace) {
  for (auto& f : fields_) {
    if (f.key.size() == key.size() && std::char_traits<char>::compare(f.key.data(), key.data(), key.size()) == 0) {
      if (replace) {
        f.values.AssignView(value);
      } else {
        f.values.push_back(std::string(value));
      }
      return;
    }
  }
  if (fields_.empty()) fields_.reserve(kFirstFields);
  // Built in place: no string is made to be moved in.
  Field& f = fields_.emplace_back();
  f.key.assign(key.data(), key.size());
  f.values.AssignView(value);
}

void Header::AddCanonical(std::string_view key, std::string_view value) { PutCanonical(key, value, false); }

void Header::SetCanonical(std::string_view key, std::string_view value) { PutCanonical(key, value, true); }

void Header::AddValue(const Lookup& l, std::string value) {
  if (Field* f = Find(l)) {
    f->values.push_back(std::move(value));
    return;
  }
  Append(l, HeaderValues(std::move(value)));
}

void Header::Del(std::string_view key) {
  Lookup l(key);
  auto gone = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return l.Matches(f.key); });
  if (gone == fields_.end()) return;
  if (!l.Valid()) invalid_ -= static_cast<uint32_t>(fields_.end() - gone);
  fields_.erase(gone, fields_.end());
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
