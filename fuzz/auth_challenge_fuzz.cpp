// The WWW-Authenticate challenges of a registry's 401 answer (and its
// ping): schemes and parameters, tokens and quoted strings with escapes,
// several values, any of them malformed. A challenge read writes back to a
// value that reads the same; the realm it names, when it parses, builds the
// token request's query the way the registry client does.
#include <string>

#include "base/check.h"
#include "base/http/header.h"
#include "base/url/url.h"
#include "base/url/values.h"
#include "engine/registry/challenge.h"
#include "fuzz/fuzz.h"

namespace {

namespace reg = engine::registry;

std::string Quote(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool Lower(const std::string& s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();

  // Up to four values of the header, NUL-separated, and one of another.
  base::http::Header h;
  const int values = mode % 4 + 1;
  for (int i = 0; i < values && !in.Rest().empty(); ++i) h.Add("WWW-Authenticate", std::string(in.Piece(512)));
  if (mode & 8) h.Add("Www-Authenticate", std::string(in.Piece(512)));
  const std::string loose(in.Rest());

  for (const auto& c : reg::parseAuthHeader(h)) {
    QV_CHECK(!c.Scheme.empty() && Lower(c.Scheme));
    std::string again = c.Scheme;
    bool first = true;
    for (const auto& [k, v] : c.Parameters) {
      QV_CHECK(!k.empty() && Lower(k) && !v.empty());
      again += (first ? " " : ", ") + k + "=" + Quote(v);
      first = false;
    }
    auto [scheme, params] = reg::parseValueAndParams(again);
    QV_CHECK(scheme == c.Scheme);
    QV_CHECK(params == c.Parameters);

    if (c.Scheme != "bearer") continue;
    auto param = [&](const char* k) {
      auto it = c.Parameters.find(k);
      return it == c.Parameters.end() ? std::string() : it->second;
    };
    auto u = base::url::Parse(param("realm"));
    if (!u) continue;
    (void)u->HostPort();
    base::url::Values q = u->Query();
    if (!param("service").empty()) q.Set("service", param("service"));
    q.Set("scope", param("scope").empty() ? "repository:a/b:pull" : param("scope"));
    u->raw_query = q.Encode();
    auto back = base::url::ParseQuery(u->raw_query);
    QV_CHECK(back.ok() && back->Get("scope") == q.Get("scope"));
    (void)u->String();
  }

  // One value on its own, and its quoted strings.
  (void)reg::parseValueAndParams(loose);
  auto [value, rest] = reg::expectTokenOrQuoted(loose);
  QV_CHECK(value.size() <= loose.size() && rest.size() <= loose.size());
  const std::string quoted = Quote(loose) + "!";
  auto [unquoted, after] = reg::expectTokenOrQuoted(quoted);
  QV_CHECK(unquoted == loose && after == "!");
  return 0;
}
