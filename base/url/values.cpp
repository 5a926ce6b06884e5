/*
 * Parses and encodes query strings over a sorted map from key to a list of values. Both public
 * parsers run one loop, which adds good pairs to the caller's Values and hands back the first
 * error; they differ only in what they do with that error. Encode walks the map, so its output
 * follows key order, not insertion order.
 */
#include "base/url/values.h"

#include "base/url/escape.h"

namespace base::url {

namespace {
// All returns a reference, so a missing key needs an empty list that outlives the call.
const std::vector<std::string> kNone;

// Go's parseQuery: every good pair is kept; the first error is reported.
Error ParseInto(std::string_view query, Values* out) {
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // Tested before unescaping, so only a literal semicolon drops the pair, while %3B passes.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Without '=' the whole pair is the key and the value stays empty; "a=b=c" splits at the first
    // '=' into "a" and "b=c".
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    out->Add(std::move(*k), std::move(*v));
  }
  return first;
}
}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? kNone : it->second;
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      // Each written pair leaves at least "=", so out is empty only before the first one.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  // An error discards v, including the pairs that did parse.
  if (auto err = ParseInto(query, &v)) return err;
  return v;
}

Values ParseQueryLenient(std::string_view query) {
  Values v;
  ParseInto(query, &v).Ignore();
  return v;
}

}  // namespace base::url
