// Which sessions an operation acts on: all of them, a list of identifiers,
// or a label selector ("remote=lease-1", "a=1,b!=2", "key", "!key").
//
//   auto sel = syncengine::Selection::ForLabels("remote=lease-1");
//   auto matcher = syncengine::ParseLabelSelector(sel.label_selector);
//
// Values; no shared state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace syncengine {

using Labels = std::map<std::string, std::string>;

struct Selection {
  bool all = false;
  std::vector<std::string> specifications;  // session identifiers
  std::string label_selector;

  static Selection All() { return Selection{.all = true}; }
  static Selection ByIDs(std::vector<std::string> ids) { return Selection{.specifications = std::move(ids)}; }
  static Selection ForLabels(std::string selector) { return Selection{.label_selector = std::move(selector)}; }
};

// Exactly one form must be given: fails with "no selection criteria" or
// "multiple selection criteria".
[[nodiscard]] base::Error Validate(const Selection& s);

// Label keys: 1 to 63 characters of letters, digits, "-", "_", "." and an
// optional "prefix/" of the same; values: up to 63 of the same without "/".
[[nodiscard]] base::Error ValidateLabels(const Labels& labels);

class LabelSelector {
 public:
  bool Matches(const Labels& labels) const;

  struct Requirement {
    enum Op { Equals, NotEquals, Exists, NotExists } op;
    std::string key;
    std::string value;
  };
  std::vector<Requirement> requirements;
};

// Parses comma-separated requirements: key=value, key==value, key!=value,
// key, !key. Fails with `invalid label selector "..."`.
[[nodiscard]] base::Result<LabelSelector> ParseLabelSelector(std::string_view text);

}  // namespace syncengine
