/*
 * Reads version texts by peeling them from the outside in, and orders the results. ParseSemver
 * takes off a leading v, then the metadata, then the prerelease, so that what is left splits at
 * dots into numbers. CompareSemver settles on the first numeric field that differs and looks at
 * the prerelease last. That is kept as one string, so each comparison that needs its identifiers
 * splits it again.
 */
#include "agent/pkg/config/semver.h"

#include <charconv>
#include <vector>

#include "agent/pkg/config/text.h"

namespace agent::config {
namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  for (const auto& part : Split(s, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!IsIdentChar(c)) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

base::Error Invalid() { return base::New("Invalid Semantic Version"); }

}  // namespace

base::Result<Semver> ParseSemver(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Semver v;
  // The plus is cut before the dash is looked for, since metadata may hold dashes: "1.0.0+a-b"
  // would otherwise get "b" as its prerelease.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!ValidIdentifiers(s.substr(plus + 1))) return Invalid();
    s = s.substr(0, plus);
  }
  // The first dash decides, so "6.1.0-18-amd64" gives the prerelease "18-amd64".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(s.substr(dash + 1));
    if (!ValidIdentifiers(v.prerelease)) return Invalid();
    s = s.substr(0, dash);
  }
  auto parts = Split(s, '.');
  if (parts.size() > 3) return Invalid();
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    // from_chars stops quietly at the first non-digit and would read "1a" as 1, so the digits are
    // checked first; what it still reports is a number too large for the field.
    if (!AllDigits(parts[i])) return Invalid();
    auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), *fields[i]);
    if (r.ec != std::errc()) return Invalid();
  }
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease == b.prerelease) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  // Identifier by identifier: numbers numerically and below texts.
  auto pa = Split(a.prerelease, '.');
  auto pb = Split(b.prerelease, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = AllDigits(pa[i]), nb = AllDigits(pb[i]);
    if (na && nb) {
      // More digits means a larger number, so "2" is below "10" without a conversion that could
      // overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
      continue;
    }
    if (na != nb) return na ? -1 : 1;
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace agent::config
