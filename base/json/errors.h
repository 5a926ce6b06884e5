// The typed errors of the JSON codec, found in any wrap chain with
// base::As<T>(err). Their texts follow those of Go's encoding/json.
//
//   if (auto* syn = base::As<base::json::SyntaxError>(err)) log(syn->offset);
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace base::json {

// Malformed JSON text: "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input".
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg(std::move(msg)), offset(offset) {}
  std::string Text() const override { return msg; }

  std::string msg;
  int64_t offset;  // bytes read before the error
};

// A JSON value that does not fit the C++ type it is read into:
// "json: cannot unmarshal number 300 into struct field Port.PrivatePort of type uint8".
class UnmarshalTypeError : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::string field, int64_t offset)
      : value(std::move(value)), type(std::move(type)), record(std::move(record)), field(std::move(field)),
        offset(offset) {}
  std::string Text() const override;

  std::string value;   // "string", "number", "number 300", "array", ...
  std::string type;    // the C++ type as Go would name it: "uint8", "[]string", "Port"
  std::string record;  // innermost record being read, if any
  std::string field;   // dotted JSON keys from the top record, if any
  int64_t offset;      // bytes read before the value
};

// A value that JSON cannot represent: "json: unsupported value: NaN".
class UnsupportedValueError : public ErrorNode {
 public:
  explicit UnsupportedValueError(std::string value) : value(std::move(value)) {}
  std::string Text() const override { return "json: unsupported value: " + value; }

  std::string value;
};

}  // namespace base::json
