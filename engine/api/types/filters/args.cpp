/*
 * Stores filter arguments as a map from key to values, each value with a flag, and answers match
 * questions about them. The match methods look a key up through ValuesOf, so a key that is absent
 * or has an empty set accepts anything, and test for an exact value through Flag, so one stored as
 * false does not count there. GetBoolOrDefault and Validate report bad arguments as an
 * invalidFilter, which carries the invalid-parameter kind.
 */
#include "engine/api/types/filters/args.h"

#include <re2/re2.h>

#include "engine/errdefs/errdefs.h"

namespace engine::api::types::filters {

std::string invalidFilter::Text() const {
  std::string msg = "invalid filter";
  if (!Filter.empty()) {
    msg += " '" + Filter;
    // A list that is present but empty still prints its brackets, 'dangling=[]'; with no list only
    // the key appears.
    if (Value) {
      msg += "=[";
      for (size_t i = 0; i < Value->size(); ++i) {
        if (i) msg += ' ';
        msg += (*Value)[i];
      }
      msg += ']';
    }
    msg += "'";
  }
  return msg;
}

// Kinds are told apart by address, so k must be the kInvalidParameter object itself, not a copy.
bool invalidFilter::HasKind(const base::Kind& k) const { return &k == &errdefs::kInvalidParameter; }

Args NewArgs(const std::vector<KeyValuePair>& initial) {
  Args args;
  for (const auto& kv : initial) args.Add(kv.Key, kv.Value);
  return args;
}

// operator[] creates the key's set and the value where needed; a value already there with a false
// flag becomes true.
void Args::Add(const std::string& key, const std::string& value) { fields_[key][value] = true; }

void Args::Del(const std::string& key, const std::string& value) {
  auto it = fields_.find(key);
  if (it == fields_.end()) return;
  it->second.erase(value);
  // Without this, Contains and Len would go on counting a key whose last value was taken out.
  if (it->second.empty()) fields_.erase(it);
}

std::vector<std::string> Args::Get(const std::string& key) const {
  std::vector<std::string> out;
  auto it = fields_.find(key);
  if (it == fields_.end()) return out;
  out.reserve(it->second.size());
  // The flag is not looked at, so values stored as false are listed too.
  for (const auto& [value, flag] : it->second) out.push_back(value);
  return out;
}

std::vector<std::string> Args::Keys() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& [key, values] : fields_) out.push_back(key);
  return out;
}

namespace {

// The key's values, or nullptr when it has none (absent or empty), which
// every match treats as "no filter".
const std::map<std::string, bool>* ValuesOf(const Args::Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return nullptr;
  return &it->second;
}

bool Flag(const std::map<std::string, bool>& values, const std::string& value) {
  auto it = values.find(value);
  return it != values.end() && it->second;
}

// A search for pattern anywhere in source. A leading "(?i)" asks for a
// match without regard to case; a pattern the engine would refuse never
// matches.
bool RegexFinds(const std::string& pattern, const std::string& source) {
  // RE2 reads the engine's own syntax, "(?i)" included, and matches in
  // linear time whatever the pattern and the text.
  const re2::RE2 re(pattern, re2::RE2::Quiet);
  return re.ok() && re2::RE2::PartialMatch(source, re);
}

}  // namespace

bool Args::ExactMatch(const std::string& key, const std::string& value) const {
  const auto* values = ValuesOf(fields_, key);
  if (!values) return true;
  return Flag(*values, value);
}

bool Args::UniqueExactMatch(const std::string& key, const std::string& value) const {
  const auto* values = ValuesOf(fields_, key);
  if (!values) return true;
  if (values->size() != 1) return false;
  return Flag(*values, value);
}

bool Args::FuzzyMatch(const std::string& key, const std::string& value) const {
  const auto* values = ValuesOf(fields_, key);
  if (!values) return true;
  if (Flag(*values, value)) return true;
  // compare limits the length to what value has, so a value shorter than the prefix is unequal:
  // "onl" does not match "only".
  for (const auto& [prefix, flag] : *values)
    if (value.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

bool Args::Match(const std::string& key, const std::string& value) const {
  if (ExactMatch(key, value)) return true;
  // ExactMatch returns true for a key without values, so here the key is present and at() cannot
  // throw.
  for (const auto& [pattern, flag] : fields_.at(key))
    if (RegexFinds(pattern, value)) return true;
  return false;
}

bool Args::MatchKVList(const std::string& key, const std::map<std::string, std::string>& sources) const {
  const auto* values = ValuesOf(fields_, key);
  if (!values) return true;
  if (sources.empty()) return false;
  for (const auto& [value, flag] : *values) {
    size_t eq = value.find('=');
    // Without a "=" eq is npos and substr takes the whole text as the name. The first "=" splits,
    // so "a=b=c" asks for "a" with the text "b=c".
    auto it = sources.find(value.substr(0, eq));
    if (it == sources.end()) return false;
    if (eq != std::string::npos && it->second != std::string_view(value).substr(eq + 1)) return false;
  }
  return true;
}

std::pair<bool, base::Error> Args::GetBoolOrDefault(const std::string& key, bool default_value) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return {default_value, base::Error()};
  const auto& values = it->second;
  if (values.empty()) return {default_value, base::Make<invalidFilter>(key, std::nullopt)};
  // Other values are ignored as long as one kind is present: "true" with "maybe" reads as true,
  // without an error.
  bool is_false = Flag(values, "0") || Flag(values, "false");
  bool is_true = Flag(values, "1") || Flag(values, "true");
  // Neither, or both at once: the flag cannot be told.
  if (is_false == is_true) return {default_value, base::Make<invalidFilter>(key, Get(key))};
  return {is_true, base::Error()};
}

base::Error Args::Validate(const std::set<std::string, std::less<>>& accepted) const {
  // Keys come in byte order, so the one reported is the smallest that is not accepted.
  for (const auto& [key, values] : fields_)
    if (!accepted.count(key)) return base::Make<invalidFilter>(key, std::nullopt);
  return base::Error();
}

base::Error Args::WalkValues(const std::string& key, const std::function<base::Error(const std::string&)>& fn) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return base::Error();
  // This walks the live map, so fn must not delete from the key's set while it runs.
  for (const auto& [value, flag] : it->second)
    if (auto err = fn(value)) return err;
  return base::Error();
}

}  // namespace engine::api::types::filters
