// The in-place edit of engine bodies: an object or array read from a client
// keeps every byte it came with when nothing is edited, and after edits is
// still valid JSON whose members say what was set.
#include "agent/pkg/velkor/jsonedit.h"
#include "base/check.h"
#include "base/json/text.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::velkor::ArrayEdit;
  using agent::velkor::ObjectEdit;
  using agent::velkor::QuoteJSON;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  // Keys as the proxy sets them: plain ASCII names.
  std::string key(in.Piece(16));
  for (char& c : key) c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"[uint8_t(c) % 63];
  const std::string value(in.Piece(32));
  const std::string text(in.Rest());

  if (auto obj = ObjectEdit::Parse(text)) {
    QV_CHECK(base::json::Valid(text));
    // Every byte is kept but those of an empty object, which is written "{}".
    if (!obj->Keys().empty()) QV_CHECK(obj->Text() == text);
    for (const auto& k : obj->Keys()) QV_CHECK(obj->Get(k).has_value());
    std::string quoted = QuoteJSON(value);
    QV_CHECK(base::json::Valid(quoted));
    switch (mode % 3) {
      case 0:
        obj->SetString(key, value);
        break;
      case 1:
        obj->Set(key, base::json::Valid(value) ? value : quoted);
        break;
      case 2:
        obj->Remove(key);
        break;
    }
    std::string edited = obj->Text();
    QV_CHECK(base::json::Valid(edited));
    auto again = ObjectEdit::Parse(edited);
    QV_CHECK(again.ok());
    if (mode % 3 == 0) QV_CHECK(again->Get(key).has_value() && *again->Get(key) == quoted);
    if (mode % 3 == 2) QV_CHECK(!again->Get(key).has_value());
    // Parsing text known to be valid gives the same object.
    auto trusted = ObjectEdit::ParseValid(text);
    QV_CHECK(trusted.ok() && trusted->Text() == ObjectEdit::Parse(text)->Text());
  }

  if (auto arr = ArrayEdit::Parse(text)) {
    QV_CHECK(base::json::Valid(text));
    QV_CHECK(arr->Text() == text);
    if (arr->size() > 0) {
      size_t i = mode % arr->size();
      arr->Set(i, QuoteJSON(value));
      std::string edited = arr->Text();
      QV_CHECK(base::json::Valid(edited));
      auto again = ArrayEdit::Parse(edited);
      QV_CHECK(again.ok() && again->size() == arr->size());
      QV_CHECK(again->Get(i) == QuoteJSON(value));
    }
  }
  return 0;
}
