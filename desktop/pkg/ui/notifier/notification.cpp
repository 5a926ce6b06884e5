/*
 * Decodes a notification from JSON, parses its interval text and computes its repeat key. Decoding
 * takes two passes: the record codec fills the plain fields and keeps the interval as raw bytes,
 * then those bytes are decoded as a string and given to the duration parser, whose errors come
 * back under "minBetween". The parser is a single scan from left to right that moves forward
 * through a table of units.
 */
#include "desktop/pkg/ui/notifier/notification.h"

#include <openssl/evp.h>

#include <limits>

#include "base/json/codec.h"
#include "base/json/raw_message.h"
#include "base/json/record.h"
#include "base/strings.h"

namespace desktop::ui::notifier {

namespace {

// The wire form: "minBetween" is checked by hand, because null and numbers
// must fail the notification rather than be skipped.
struct wireNotification {
  std::string Title;
  std::string Message;
  CTA Cta;
  base::json::RawMessage MinBetween;  // empty when missing; a null is kept as "null"
};
QV_JSON_RECORD(wireNotification, QV_FIELD(Title, "title"), QV_FIELD(Message, "message"), QV_FIELD(Cta, "action"),
               QV_FIELD(MinBetween, "minBetween"));

const base::Error& ErrParse() {
  static const base::Error e = base::New("could not parse duration string");
  return e;
}

}  // namespace

QV_JSON_RECORD(CTA, QV_FIELD(Label, "label"), QV_FIELD(Url, "url"));

std::string Notification::hash() const {
  // Without separators, different splits share a key: "ab" + "c" and "a" + "bc" both hash "abc: ",
  // where ": " comes from the empty call to action.
  std::string data = Title + Message + Cta.String();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

base::Result<base::Duration> ParseISO8601Duration(std::string_view text) {
  if (text.size() < 1 || text[0] != 'P') return ErrParse();
  // Designators in their order; years and months count for nothing.
  struct Field {
    char designator;
    bool time;
    int64_t seconds;
  };
  // The order is the rule: a match moves the search past its entry, so a unit can neither repeat
  // nor follow a later one. 'M' stands here twice and is told apart by the time flag.
  static constexpr Field fields[] = {{'Y', false, 0},   {'M', false, 0},  {'W', false, 7 * 86400},
                                     {'D', false, 86400}, {'H', true, 3600}, {'M', true, 60},
                                     {'S', true, 1}};
  size_t next = 0;  // the first field still allowed
  bool in_time = false;
  __int128 total = 0;
  size_t i = 1;
  while (i < text.size()) {
    if (text[i] == 'T') {
      // A "T" must bring at least one time part.
      if (in_time || i + 1 == text.size()) return ErrParse();
      in_time = true;
      while (next < std::size(fields) && !fields[next].time) ++next;
      ++i;
      continue;
    }
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Up to this limit n * 10 + 9 still fits in 64 bits, so the next line cannot overflow.
      if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return ErrParse();
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    // Either no digits were read, as in "P-1D", or nothing follows them, as in "P1".
    if (i == start || i == text.size()) return ErrParse();
    char d = text[i++];
    size_t f = next;
    while (f < std::size(fields) && !(fields[f].designator == d && fields[f].time == in_time)) ++f;
    // Nothing matched from next onwards. In "P1D2W" the W is a known letter whose entry has been
    // passed, so it is reported by name; X in "P1X" is in no entry and gives the plain parse
    // error.
    if (f == std::size(fields)) {
      bool known = false;
      for (const auto& fl : fields) known = known || fl.designator == d;
      if (!known) return ErrParse();
      return base::Errorf("unknown field {}", d);
    }
    next = f + 1;
    // The product needs 128 bits, since n may already be near the 64-bit limit. Checking the sum
    // after each part keeps it in range for the next: "P1DT1H" adds 86400 and 3600 seconds, 90000
    // in all, held as nanoseconds.
    total += static_cast<__int128>(n) * fields[f].seconds * 1000000000;
    if (total > std::numeric_limits<int64_t>::max()) return ErrParse();
  }
  return base::Duration(static_cast<int64_t>(total));
}

base::Result<Notification> DecodeNotification(std::string_view json) {
  wireNotification w;
  if (auto err = base::json::Unmarshal(json, &w)) return err;
  Notification n{.Title = std::move(w.Title), .Message = std::move(w.Message), .Cta = std::move(w.Cta)};
  if (!w.MinBetween.empty()) {
    std::string text;
    // Tested on the raw bytes, so the result does not depend on how the string decode below treats
    // a null.
    if (w.MinBetween.bytes == "null") return base::Wrap(ErrParse(), "minBetween");
    if (auto err = base::json::Unmarshal(w.MinBetween.bytes, &text)) return base::Wrap(err, "minBetween");
    auto d = ParseISO8601Duration(text);
    if (!d.ok()) return base::Wrap(d.error(), "minBetween");
    n.MinBetween.value = *d;
  }
  return n;
}

}  // namespace desktop::ui::notifier
