/*
 * Parses strict three-part semantic versions and orders them. ParseStrictSemVer cuts off the build
 * metadata, then the pre-release, and checks every piece, returning nothing at the first bad one.
 * Compare relies on those checks, above all on numeric identifiers having no leading zeros, so it
 * should be given parsed values only.
 */
#include "desktop/pkg/updates/semver.h"

#include <cerrno>
#include <cstdlib>

namespace desktop::updates {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IdentifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero, and within range.
std::optional<unsigned long long> Number(std::string_view s) {
  // Nineteen digits at most stay below 2^64, so strtoull can't overflow. The copy supplies the
  // terminating null that a string_view lacks.
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    // Empty pieces are kept: "1..3" gives "1", "" and "3", and an empty text gives one empty
    // piece, which the callers' checks then reject.
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

}  // namespace

bool notOfficialRelease(std::string_view v) { return v.find('-') != std::string_view::npos; }

std::optional<SemVer> ParseStrictSemVer(std::string_view text) {
  std::string_view core = text;
  std::string_view pre, build;
  // The plus is looked for first because build metadata may contain hyphens: in 1.0.0+a-b there is
  // no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    for (auto id : Split(build, '.'))
      if (!IdentifierChars(id)) return std::nullopt;
  }
  bool has_pre = false;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    // Tells "1.2.3-", whose empty pre-release must be refused, from plain "1.2.3".
    has_pre = true;
  }
  auto parts = Split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto major = Number(parts[0]), minor = Number(parts[1]), patch = Number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : Split(pre, '.')) {
      if (!IdentifierChars(id)) return std::nullopt;
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release is higher than any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Compared as text, so length can't overflow a number: in beta.2 against beta.11, "2" is
      // shorter than "11" and therefore lower.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros: longer is larger
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers are lower than alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is higher: alpha is below alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace desktop::updates
