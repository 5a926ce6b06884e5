// Streams of JSON values: Decoder reads one value after another from a
// base::Reader (a chunked body, an event stream), Encoder writes one value per
// line to a base::Writer, as Go's json.Decoder and json.Encoder.
//
//   base::json::Decoder dec(body);
//   Message m;
//   while (!(err = dec.Decode(&m))) handle(m);
//   if (!base::Is(err, base::ErrEOF())) return err;
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/json/codec.h"

namespace base::json {

class Decoder {
 public:
  // r must outlive the decoder.
  explicit Decoder(Reader& r) : r_(r) {}

  // Reads the next value into *v as Unmarshal does. Returns ErrEOF() when
  // the input ended cleanly before a value, ErrUnexpectedEOF() when it ended
  // inside one, a SyntaxError, or the reader's error; those stay for every
  // later call. An UnmarshalTypeError concerns one value only.
  template <typename T>
  [[nodiscard]] Error Decode(T* v) {
    auto raw = NextValue();
    if (!raw) return raw.error();
    Input in(*raw);
    Error err = Codec<T>::Decode(in, v);
    return in.Finish(std::move(err));
  }

  // The exact bytes of the next value, valid until the next call. Errors as
  // Decode.
  [[nodiscard]] Result<std::string_view> NextValue();

  // Bytes read from the reader but not yet returned.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }

 private:
  Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  Error err_;
};

class Encoder {
 public:
  // w must outlive the encoder.
  explicit Encoder(Writer& w) : w_(w) {}

  // Indents each value as MarshalIndent would.
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  // Whether <, > and & are escaped in strings (default on).
  void SetEscapeHTML(bool on) { escape_html_ = on; }

  // Writes v and a line end. Errors as Marshal, or the writer's error.
  template <typename T>
  [[nodiscard]] Error Encode(const T& v) {
    Output out(escape_html_);
    Codec<T>::Encode(out, v, EmptyNotNull);
    if (out.error()) return out.error();
    return WriteValue(out.Take());
  }

 private:
  Error WriteValue(std::string text);

  Writer& w_;
  std::string prefix_, indent_;
  bool escape_html_ = true;
};

}  // namespace base::json
