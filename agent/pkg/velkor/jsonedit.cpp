/*
 * Splits a JSON object or array into pieces of its original text, lets callers change single
 * values, and joins the pieces again. Parsing cuts the text into a lead, the members or elements,
 * the separators between them and a trail, so an unedited part is written back byte for byte.
 * Edits rely on one invariant: with n entries there are n-1 separators, and separator i-1 stands
 * before entry i. Objects mark removed members and keep their slots, while arrays erase the
 * element and one separator together.
 */
#include "agent/pkg/velkor/jsonedit.h"

#include "base/json/input.h"
#include "base/json/output.h"
#include "base/json/scanner.h"

namespace agent::velkor {

namespace {

// Folds only the letters A to Z, without the locale; other bytes, such as those of UTF-8 letters,
// must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s, true);
  return out;
}

base::Result<ObjectEdit> ObjectEdit::Parse(std::string_view text) {
  // The cutting below doesn't check syntax as a whole, so text that may be invalid has to fail
  // here first.
  if (auto err = base::json::Validate(text)) return err;
  return ParseValid(text);
}

base::Result<ObjectEdit> ObjectEdit::ParseValid(std::string_view text) {
  base::json::Input in(text);
  if (in.Next() != base::json::Input::Kind::kObject) return base::New("not a JSON object");
  ObjectEdit e;
  if (!in.BeginObject("object")) return base::New("not a JSON object");
  size_t pos = static_cast<size_t>(in.offset());  // just past "{"
  // The text before "{" is space only; keep it with the brace.
  size_t prev_end = pos;
  bool first = true;
  std::string key;
  for (;;) {
    size_t before_key = static_cast<size_t>(in.offset());
    if (!in.NextKey(&key)) break;
    size_t after_colon = static_cast<size_t>(in.offset());
    std::string_view raw = in.ReadRaw();
    // raw is a view into text, so the distance between the pointers is the value's offset.
    size_t value_begin = static_cast<size_t>(raw.data() - text.data());
    size_t value_end = value_begin + raw.size();

    // The key's quoted text starts at its opening quote, after the
    // separator (a comma and space, or space after the brace).
    size_t q = before_key;
    while (q < text.size() && text[q] != '"') ++q;
    // Its end: the colon that NextKey consumed, less the space and colon.
    size_t colon = after_colon;
    while (colon > q && text[colon - 1] != ':') --colon;
    // Stepping back over the space before the colon leaves just the quoted key. For "a" : 1 the
    // quoted key is "a", between is the colon with a space on each side, and the value is 1.
    size_t key_end = colon - 1;
    while (key_end > q && IsSpace(text[key_end - 1])) --key_end;

    Member m;
    m.key = key;
    m.quoted_key = std::string(text.substr(q, key_end - q));
    m.between = std::string(text.substr(key_end, value_begin - key_end));
    m.value = std::string(raw);
    if (first) {
      e.lead_ = std::string(text.substr(0, q));
      first = false;
    } else {
      // From the end of the previous value to this key's quote: in {"a":1, "b":2} that is the
      // comma and one space.
      e.separators_.push_back(std::string(text.substr(prev_end, q - prev_end)));
    }
    prev_end = value_end;
    e.members_.push_back(std::move(m));
  }
  if (first) {
    // No members: a member added goes between the brace and the rest.
    e.lead_ = std::string(text.substr(0, pos));
    // For "{ }" the lead is "{" and the trail " }", so a member k added later gives {"k":1 }.
    e.trail_ = std::string(text.substr(pos));
  } else {
    e.trail_ = std::string(text.substr(prev_end));
  }
  return e;
}

int ObjectEdit::Find(std::string_view key) const {
  // Walking backwards makes the first hit the last duplicate. An exact match returns at once,
  // while a match by case alone is kept until no exact one turns up: with "image" then "Image",
  // asking for "image" gives index 0 and "IMAGE" gives 1.
  int fold = -1;
  for (int i = static_cast<int>(members_.size()) - 1; i >= 0; --i) {
    const Member& m = members_[static_cast<size_t>(i)];
    if (m.removed) continue;
    if (m.key == key) return i;
    if (fold < 0 && EqualFold(m.key, key)) fold = i;
  }
  return fold;
}

std::optional<std::string_view> ObjectEdit::Get(std::string_view key) const {
  int i = Find(key);
  if (i < 0) return std::nullopt;
  // The view points into the stored member, so a later Set can leave it dangling; copy it if it
  // must outlive an edit.
  return std::string_view(members_[static_cast<size_t>(i)].value);
}

void ObjectEdit::Set(std::string_view key, std::string raw_json) {
  int i = Find(key);
  // Only the value changes, so the member keeps its place, its spacing and the key's spelling:
  // setting "Labels" on {"labels":{}} still writes "labels".
  if (i >= 0) {
    members_[static_cast<size_t>(i)].value = std::move(raw_json);
    return;
  }
  Member m;
  m.key = std::string(key);
  m.quoted_key = QuoteJSON(key);
  m.between = ":";
  m.value = std::move(raw_json);
  // Counts removed members too, since they keep their slots; otherwise separators_ would fall out
  // of step with members_.
  if (!members_.empty()) separators_.push_back(",");
  members_.push_back(std::move(m));
}

void ObjectEdit::SetString(std::string_view key, std::string_view value) { Set(key, QuoteJSON(value)); }

bool ObjectEdit::Remove(std::string_view key) {
  bool found = false;
  // Each pass marks one match, which Find then skips, so the loop ends once neither an exact nor a
  // case-folded match is left.
  for (int i; (i = Find(key)) >= 0;) {
    members_[static_cast<size_t>(i)].removed = true;
    found = true;
  }
  return found;
}

std::vector<std::string> ObjectEdit::Keys() const {
  std::vector<std::string> out;
  for (const auto& m : members_)
    if (!m.removed) out.push_back(m.key);
  return out;
}

std::string ObjectEdit::Text() const {
  std::string out;
  bool any = false;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].removed) continue;
    if (!any) {
      // The lead goes before the first kept member, whichever it is, and that member's own
      // separator is dropped: removing a from {"a":1, "b":2} gives {"b":2}.
      out += lead_;
      any = true;
    } else {
      // The separator written before a member is the one that came before it,
      // or the one before the first kept member when earlier ones were removed.
      out += i > 0 ? separators_[i - 1] : ",";
    }
    const Member& m = members_[i];
    out += m.quoted_key;
    out += m.between;
    out += m.value;
  }
  if (!any) {
    // Every member gone, or none to begin with: an empty object.
    size_t brace = lead_.find('{');
    std::string head = brace == std::string::npos ? "{" : lead_.substr(0, brace + 1);
    size_t close = trail_.rfind('}');
    std::string tail = close == std::string::npos ? "}" : trail_.substr(close);
    // Space inside the braces goes and space outside stays: { "a":1 } without a becomes {}.
    return head + tail;
  }
  return out + trail_;
}

base::Result<ArrayEdit> ArrayEdit::Parse(std::string_view text) {
  if (auto err = base::json::Validate(text)) return err;
  base::json::Input in(text);
  if (in.Next() != base::json::Input::Kind::kArray) return base::New("not a JSON array");
  if (!in.BeginArray("array")) return base::New("not a JSON array");
  ArrayEdit e;
  size_t open = static_cast<size_t>(in.offset());  // just past "["
  size_t prev_end = open;
  while (in.NextElement()) {
    std::string_view raw = in.ReadRaw();
    size_t begin = static_cast<size_t>(raw.data() - text.data());
    if (e.elements_.empty()) {
      e.lead_ = std::string(text.substr(0, begin));
    } else {
      // Only from the second element on, which gives one separator fewer than elements.
      e.separators_.push_back(std::string(text.substr(prev_end, begin - prev_end)));
    }
    e.elements_.emplace_back(raw);
    prev_end = begin + raw.size();
  }
  // With no elements prev_end is still just past "[", so lead and trail together make up the whole
  // text.
  if (e.elements_.empty()) e.lead_ = std::string(text.substr(0, open));
  e.trail_ = std::string(text.substr(prev_end));
  return e;
}

void ArrayEdit::Remove(size_t i) {
  elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(i));
  // The only element had no separator, so there is nothing more to erase.
  if (separators_.empty()) return;
  // For ["a", "b",  "c"], removing index 2 drops the two-space separator before "c"; removing
  // index 0 drops the one after "a" and leaves ["b",  "c"].
  separators_.erase(separators_.begin() + static_cast<std::ptrdiff_t>(i > 0 ? i - 1 : 0));
}

std::string ArrayEdit::Text() const {
  std::string out = lead_;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out += separators_[i - 1];
    out += elements_[i];
  }
  return out + trail_;
}

}  // namespace agent::velkor
