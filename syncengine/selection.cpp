/*
 * Checks how sessions are selected and labelled, and matches labels against a selector.
 * ParseLabelSelector splits the text at commas into requirements and applies the key and value
 * rules that ValidateLabels uses too. LabelSelector::Matches then needs each requirement to hold,
 * so the comma means "and".
 */
#include "syncengine/selection.h"

namespace syncengine {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool ValidName(std::string_view s, bool allow_empty) {
  if (s.empty()) return allow_empty;
  if (s.size() > 63) return false;
  for (char c : s)
    if (!NameChar(c)) return false;
  return true;
}

// Splits at the first slash only: in a/b/c the rest is b/c, whose slash is not a name character,
// so the key fails. An empty part on either side of the slash fails as well.
bool ValidKey(std::string_view k) {
  size_t slash = k.find('/');
  if (slash == std::string_view::npos) return ValidName(k, false);
  return ValidName(k.substr(0, slash), false) && ValidName(k.substr(slash + 1), false);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Error Validate(const Selection& s) {
  int forms = (s.all ? 1 : 0) + (s.specifications.empty() ? 0 : 1) + (s.label_selector.empty() ? 0 : 1);
  if (forms == 0) return base::New("no selection criteria");
  if (forms > 1) return base::New("multiple selection criteria");
  return base::Error();
}

base::Error ValidateLabels(const Labels& labels) {
  for (const auto& [k, v] : labels) {
    if (!ValidKey(k)) return base::Errorf("invalid label key {}", base::Quote(k));
    if (!ValidName(v, true)) return base::Errorf("invalid value {} for label {}", base::Quote(v), base::Quote(k));
  }
  return base::Error();
}

bool LabelSelector::Matches(const Labels& labels) const {
  for (const auto& r : requirements) {
    auto it = labels.find(r.key);
    switch (r.op) {
      case Requirement::Equals:
        if (it == labels.end() || it->second != r.value) return false;
        break;
      case Requirement::NotEquals:
        // A session without the label passes: b!=2 holds where b is absent.
        if (it != labels.end() && it->second == r.value) return false;
        break;
      case Requirement::Exists:
        if (it == labels.end()) return false;
        break;
      case Requirement::NotExists:
        if (it != labels.end()) return false;
        break;
    }
  }
  return true;
}

base::Result<LabelSelector> ParseLabelSelector(std::string_view text) {
  auto bad = [&] { return base::Errorf("invalid label selector {}", base::Quote(text)); };
  LabelSelector sel;
  if (Trim(text).empty()) return bad();
  size_t i = 0;
  // The bound includes text.size() so that a trailing comma is caught: "a=1," has size 4, i
  // becomes 4, and the empty part there fails as a key. The last part sets i to size + 1, which
  // ends the loop.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = Trim(text.substr(i, j - i));
    LabelSelector::Requirement r;
    // The two-character operators must be tried before the single "=", which they contain: b!=2
    // split at "=" would give the key "b!", and a==1 the value "=1", both invalid.
    if (size_t p = part.find("!="); p != std::string_view::npos) {
      r = {LabelSelector::Requirement::NotEquals, std::string(Trim(part.substr(0, p))), std::string(Trim(part.substr(p + 2)))};
    } else if (size_t p = part.find("=="); p != std::string_view::npos) {
      r = {LabelSelector::Requirement::Equals, std::string(Trim(part.substr(0, p))), std::string(Trim(part.substr(p + 2)))};
    } else if (size_t p = part.find('='); p != std::string_view::npos) {
      r = {LabelSelector::Requirement::Equals, std::string(Trim(part.substr(0, p))), std::string(Trim(part.substr(p + 1)))};
    } else if (!part.empty() && part[0] == '!') {
      r = {LabelSelector::Requirement::NotExists, std::string(Trim(part.substr(1))), ""};
    } else {
      r = {LabelSelector::Requirement::Exists, std::string(part), ""};
    }
    if (!ValidKey(r.key) || !ValidName(r.value, true)) return bad();
    sel.requirements.push_back(std::move(r));
    i = j + 1;
  }
  return sel;
}

}  // namespace syncengine
