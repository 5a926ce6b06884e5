/*
 * Drives Decoder and Encoder through in-memory streams. PieceReader sets how many bytes each Read
 * delivers and which error ends the stream, so a text can arrive whole, byte by byte or cut inside
 * a value. The decoder tests check where values end, which errors persist and what stays buffered.
 * The encoder test changes settings between calls and compares the accumulated output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/json/errors.h"
#include "base/json/stream.h"

namespace streamtest {

struct Event {
  std::string Type;
  std::string Action;
  int64_t Time = 0;
};
QV_JSON_RECORD(Event, QV_FIELD(Type), QV_FIELD(Action), QV_FIELD(Time, "time"));

}  // namespace streamtest

namespace {

using streamtest::Event;

// Hands out the text in pieces of the given sizes (then the rest), as a
// chunked body arrives, and then an optional error instead of EOF.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string text, std::vector<size_t> sizes, base::Error end = base::Error())
      : text_(std::move(text)), sizes_(std::move(sizes)), end_(std::move(end)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // The end is reported only by a call that finds nothing left, so the last bytes come as a
    // successful read first.
    if (pos_ >= text_.size()) return end_ ? end_ : base::ErrEOF();
    size_t k = text_.size() - pos_;
    if (next_ < sizes_.size()) k = std::min(k, sizes_[next_++]);
    k = std::min(k, n);
    text_.copy(p, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::vector<size_t> sizes_;
  size_t next_ = 0, pos_ = 0;
  base::Error end_;
};

std::vector<size_t> Ones(size_t n) { return std::vector<size_t>(n, 1); }

TEST(JsonDecoderTest, ReadsConcatenatedValuesSplitAcrossReads) {
  const std::string text =
      "{\"Type\":\"container\",\"Action\":\"start\",\"time\":1}\n"
      "{\"Type\":\"network\",\"Action\":\"connect\",\"time\":2}{\"Type\":\"image\",\"time\":3}  \r\n";
  // The whole text at once, single bytes, cuts after 5, 45, 48, 50 and 110 bytes (45 is just
  // before the first closing brace), and a last read holding only the final newline.
  const std::vector<std::vector<size_t>> splits = {{}, Ones(text.size()), {5, 40, 3, 2, 60}, {text.size() - 1}};
  for (const auto& sizes : splits) {
    PieceReader r(text, sizes);
    base::json::Decoder dec(r);
    std::vector<Event> got;
    base::Error err;
    for (;;) {
      Event e;
      err = dec.Decode(&e);
      if (err) break;
      got.push_back(e);
    }
    EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.Message();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Action, "start");
    EXPECT_EQ(got[1].Type, "network");
    EXPECT_EQ(got[2].Time, 3);
  }
}

TEST(JsonDecoderTest, TopLevelNumbersEndAtTheNextByteOrTheEnd) {
  // One byte per read: 1 is complete only once the space is seen, and 333 only once the reader
  // reports its end.
  PieceReader r("1 22\n333", Ones(8));
  base::json::Decoder dec(r);
  std::vector<int> got;
  int v = 0;
  while (!dec.Decode(&v)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 22, 333}));
}

TEST(JsonDecoderTest, EndInsideAValueIsUnexpectedEOF) {
  PieceReader r(R"({"Type":"a"} {"Type":)", {});
  base::json::Decoder dec(r);
  Event e;
  ASSERT_FALSE(dec.Decode(&e));
  auto err = dec.Decode(&e);
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF())) << err.Message();
}

TEST(JsonDecoderTest, SyntaxAndReaderErrorsStay) {
  PieceReader r(R"({"Type":"a"} x {"Type":"b"})", {});
  base::json::Decoder dec(r);
  Event e;
  ASSERT_FALSE(dec.Decode(&e));
  auto err = dec.Decode(&e);
  ASSERT_NE(base::As<base::json::SyntaxError>(err), nullptr);
  EXPECT_EQ(err.Message(), "invalid character 'x' looking for beginning of value");
  // The valid value after x is never reached: err_ is set, so the same error returns without
  // another read.
  EXPECT_EQ(dec.Decode(&e), err);

  auto broken = base::Sentinel("connection reset");
  PieceReader r2(R"({"Type":)", {}, broken);
  base::json::Decoder dec2(r2);
  EXPECT_TRUE(base::Is(dec2.Decode(&e), broken));
  EXPECT_TRUE(base::Is(dec2.Decode(&e), broken));
}

TEST(JsonDecoderTest, TypeErrorConcernsOneValueOnly) {
  // The first value is well formed, so NextValue has already moved past it when the string fails
  // to fit Time.
  PieceReader r(R"({"time":"soon"}{"time":5})", {});
  base::json::Decoder dec(r);
  Event e;
  const base::Error first = dec.Decode(&e);
  EXPECT_NE(base::As<base::json::UnmarshalTypeError>(first), nullptr);
  ASSERT_FALSE(dec.Decode(&e));
  EXPECT_EQ(e.Time, 5);
}

TEST(JsonDecoderTest, NextValueGivesExactBytesAndBufferedTheRest) {
  // Both values come in one read; the first call skips the leading spaces and stops after the
  // brace, leaving the newline and [2] buffered.
  PieceReader r("  {\"a\" : 1}\n[2]", {});
  base::json::Decoder dec(r);
  auto v = dec.NextValue();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "{\"a\" : 1}");
  EXPECT_EQ(dec.Buffered(), "\n[2]");
  v = dec.NextValue();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "[2]");
  EXPECT_TRUE(base::Is(dec.NextValue().error(), base::ErrEOF()));
}

TEST(JsonEncoderTest, WritesOneValuePerLine) {
  base::StringWriter w;
  base::json::Encoder enc(w);
  ASSERT_FALSE(enc.Encode(Event{"container", "die", 7}));
  ASSERT_FALSE(enc.Encode(std::vector<std::string>{"<a>"}));
  enc.SetEscapeHTML(false);
  ASSERT_FALSE(enc.Encode(std::string("<a>")));
  // Settings apply from the next Encode on; lines already written stay as they are.
  enc.SetIndent("", " ");
  ASSERT_FALSE(enc.Encode(std::vector<int>{1}));
  EXPECT_EQ(w.str(),
            "{\"Type\":\"container\",\"Action\":\"die\",\"time\":7}\n"
            "[\"\\u003ca\\u003e\"]\n"
            "\"<a>\"\n"
            "[\n 1\n]\n");
}

}  // namespace
