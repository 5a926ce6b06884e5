// URLs and queries from outside: request targets, Location headers, the
// addresses in settings files, query strings of engine calls. Parsing,
// printing, resolving and the escapes must not fault, escaping must undo,
// and a URL printed must parse again.
#include <algorithm>

#include "base/check.h"
#include "base/url/escape.h"
#include "base/url/path.h"
#include "base/url/url.h"
#include "base/url/values.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace url = base::url;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string ref(in.Piece(64));
  const std::string raw(in.Rest());

  if (auto u = url::Parse(raw)) {
    std::string s = u->String();
    (void)u->Redacted();
    (void)u->HostPort();
    (void)u->RequestURI();
    (void)u->EscapedFragment();
    (void)u->Query();
    // Printed, it parses again; but for a host with bytes beyond ASCII in an
    // IPv6 zone, which Go's rules (ours too) accept raw yet refuse escaped.
    auto again = url::Parse(s);
    bool ascii_host = std::all_of(u->host.begin(), u->host.end(), [](char c) { return uint8_t(c) < 0x80; });
    QV_CHECK(again.ok() || !ascii_host);
    if (auto r = u->Parse(ref)) (void)r->String();
    (void)u->JoinPath({ref}).String();
  }
  if (auto u = url::ParseRequestURI(raw)) (void)u->RequestURI();

  if (auto q = url::ParseQuery(raw)) {
    auto again = url::ParseQuery(q->Encode());
    QV_CHECK(again.ok());
    QV_CHECK(again->Encode() == q->Encode());
  }
  (void)url::ParseQueryLenient(raw).Encode();

  static constexpr url::Encoding kModes[] = {url::Encoding::kPath, url::Encoding::kPathSegment,
                                             url::Encoding::kHost, url::Encoding::kZone,
                                             url::Encoding::kUserPassword, url::Encoding::kQueryComponent,
                                             url::Encoding::kFragment};
  url::Encoding m = kModes[mode % std::size(kModes)];
  (void)url::Unescape(raw, m);
  (void)url::ValidEncoded(raw, m);
  if (m != url::Encoding::kHost && m != url::Encoding::kZone) {
    // Hosts keep some bytes that their unescape refuses; the other parts undo.
    auto back = url::Unescape(url::Escape(raw, m), m);
    QV_CHECK(back.ok() && *back == raw);
  }
  auto q = url::QueryUnescape(url::QueryEscape(raw));
  QV_CHECK(q.ok() && *q == raw);
  auto p = url::PathUnescape(url::PathEscape(raw));
  QV_CHECK(p.ok() && *p == raw);
  (void)url::CleanPath(raw);
  (void)url::CleanRequestPath(raw);
  (void)url::JoinPaths({ref, raw});
  return 0;
}
