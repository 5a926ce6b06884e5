// The JSON reader: the syntax check (whole and fed in pieces), decoding into
// the generic value and into a record, the stream decoder over a connection
// that hands bytes over in pieces, and compacting and indenting. What one
// part accepts the others must agree on, and a value read must read back
// the same after it is written.
#include <map>
#include <optional>
#include <vector>

#include "base/check.h"
#include "base/json/codec.h"
#include "base/json/errors.h"
#include "base/json/record.h"
#include "base/json/scanner.h"
#include "base/json/stream.h"
#include "base/json/text.h"
#include "base/json/value.h"
#include "fuzz/fuzz.h"

namespace fuzz_json {

struct Inner {
  std::string Name;
  std::vector<int64_t> Ids;
};
QV_JSON_RECORD(Inner, QV_FIELD(Name), QV_FIELD(Ids, OmitEmpty));

struct Record {
  std::string Str;
  int32_t Int = 0;
  uint16_t Port = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  std::vector<Inner> List;
  std::map<std::string, std::string> Labels;
  base::json::Value Any;
};
QV_JSON_RECORD(Record, QV_FIELD(Str), QV_FIELD(Int), QV_FIELD(Port), QV_FIELD(Real), QV_FIELD(Flag),
               QV_FIELD(Maybe, OmitEmpty), QV_FIELD(List), QV_FIELD(Labels), QV_FIELD(Any, "any"));

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = base::json;
  fuzz::Input in(data, size);
  const size_t step = in.Byte() % 32 + 1;
  const std::string text(in.Rest());

  const bool valid = json::Valid(text);
  QV_CHECK(valid == !json::Validate(text));

  // The scanner fed in pieces ends where it ends fed at once.
  {
    json::Scanner whole;
    auto w = whole.Scan(text);
    json::Scanner pieces;
    size_t at = 0;
    json::Scanner::Progress p{0, json::Scanner::Status::kMore};
    while (at < text.size()) {
      size_t n = std::min(step, text.size() - at);
      p = pieces.Scan(text.data() + at, n);
      if (p.status != json::Scanner::Status::kMore) {
        p.used += at;
        break;
      }
      at += n;
    }
    QV_CHECK(p.status == w.status);
    if (w.status == json::Scanner::Status::kDone) QV_CHECK(p.used == w.used);
  }

  json::Value v;
  auto err = json::Unmarshal(text, &v);
  QV_CHECK(!err == valid);
  if (!err) {
    auto out = json::Marshal(v);
    QV_CHECK(out.ok());
    json::Value back;
    QV_CHECK(!json::Unmarshal(*out, &back));
    QV_CHECK(back == v);

    auto compact = json::Compact(text);
    QV_CHECK(compact.ok());
    QV_CHECK(json::Valid(*compact));
    auto indented = json::Indent(text, "", "\t");
    QV_CHECK(indented.ok());
    QV_CHECK(json::Valid(*indented));
  }

  fuzz_json::Record r;
  if (!json::Unmarshal(text, &r)) {
    auto out = json::Marshal(r);
    QV_CHECK(out.ok());
    fuzz_json::Record back;
    QV_CHECK(!json::Unmarshal(*out, &back));
  }

  // One value after another from a stream.
  fuzz::PieceReader src(text, step);
  json::Decoder dec(src);
  for (int i = 0; i < 64; ++i) {
    json::Value next;
    auto e = dec.Decode(&next);
    if (e && !base::As<json::UnmarshalTypeError>(e)) break;
  }
  return 0;
}
