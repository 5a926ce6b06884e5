// The registry API's error codes: each registered once, at start, with the
// upper-case value written on the wire, its message and its HTTP status,
// and the error instances a registry answers with
// ({"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":...}).
//
//   registry::Error e = registry::ErrorCodeManifestUnknown.WithDetail("sha256:...");
//   e.Text();                                         // "manifest unknown: manifest unknown"
//   registry::ErrorCodeDenied.Descriptor().HTTPStatusCode;  // 403
#pragma once

#include <fmt/printf.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace engine::registry {

class Error;
struct ErrorDescriptor;

// Identifies a registered error; look-ups of a code that was never
// registered use the descriptor of UNKNOWN.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(int code) : code_(code) {}

  constexpr int Value() const { return code_; }
  // Itself (what the registry's callers ask of anything that carries a code).
  constexpr ErrorCode Code() const { return *this; }
  const ErrorDescriptor& Descriptor() const;
  // The wire value ("MANIFEST_UNKNOWN").
  std::string String() const;
  std::string Message() const;
  // The value in lower case with "_" as blanks: "manifest unknown".
  std::string Error() const;
  std::string MarshalText() const { return String(); }
  // Becomes the code registered under value; UNKNOWN when none is.
  void UnmarshalText(std::string_view value);

  // An error of this code with message and no detail.
  registry::Error WithMessage(std::string message) const;
  // An error of this code with its registered message and detail.
  registry::Error WithDetail(base::json::Value detail) const;
  // An error of this code whose message is the registered one formatted
  // (printf style) with args.
  template <typename... Args>
  registry::Error WithArgs(const Args&... args) const;

  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
  friend constexpr auto operator<=>(ErrorCode, ErrorCode) = default;

 private:
  int code_ = 0;
};

struct ErrorDescriptor {
  ErrorCode Code;
  std::string Value;        // "MANIFEST_UNKNOWN"
  std::string Message;      // may hold printf placeholders
  std::string Description;  // documentation
  int HTTPStatusCode = 0;
};

// One error of a registry answer.
class Error {
 public:
  Error() = default;
  Error(registry::ErrorCode code, std::string message, base::json::Value detail = {})
      : Code(code), Message(std::move(message)), Detail(std::move(detail)) {}

  registry::ErrorCode ErrorCode() const { return Code; }
  // "<code's Error()>: <message>" (Go's Error(); C++ keeps that name for
  // the class).
  std::string Text() const;
  // A copy with detail.
  registry::Error WithDetail(base::json::Value detail) const;
  // A copy whose message is the code's registered message (not this one's)
  // formatted with args; the detail is kept.
  template <typename... Args>
  registry::Error WithArgs(const Args&... args) const;
  registry::ErrorCode Code;
  std::string Message;
  base::json::Value Detail;  // left out of JSON when null

  friend bool operator==(const registry::Error&, const registry::Error&) = default;
};
QV_JSON_RECORD(Error, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"), QV_FIELD(Detail, "detail", OmitEmpty));

// The code is written as its wire value and read back from it.
void JsonEncode(base::json::Output& out, const ErrorCode& c);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, ErrorCode* c);
std::string JsonTypeName(base::json::Tag<ErrorCode>);

// Registers descriptor under group with the next free code (1000 for the
// first) and returns that code. A value or code registered before is a
// fault of the start-up tables: the program stops with "ErrorValue <value,
// quoted> is already registered" or "ErrorCode <code> is already
// registered".
ErrorCode Register(std::string_view group, ErrorDescriptor descriptor);

// The descriptors of group in registration order; empty for an unknown group.
std::vector<ErrorDescriptor> GetErrorCodeGroup(std::string_view group);
// Every registered descriptor, by code.
std::vector<ErrorDescriptor> GetErrorAllDescriptors();

// The codes registered at start, in their order (codes 1000 to 1018).
// Group "errcode":
inline constexpr ErrorCode ErrorCodeUnknown{1000};
inline constexpr ErrorCode ErrorCodeUnsupported{1001};
inline constexpr ErrorCode ErrorCodeUnauthorized{1002};
inline constexpr ErrorCode ErrorCodeDenied{1003};
inline constexpr ErrorCode ErrorCodeUnavailable{1004};
inline constexpr ErrorCode ErrorCodeTooManyRequests{1005};
// Group "registry.api.v2":
inline constexpr ErrorCode ErrorCodeDigestInvalid{1006};
inline constexpr ErrorCode ErrorCodeSizeInvalid{1007};
inline constexpr ErrorCode ErrorCodeNameInvalid{1008};
inline constexpr ErrorCode ErrorCodeTagInvalid{1009};
inline constexpr ErrorCode ErrorCodeNameUnknown{1010};
inline constexpr ErrorCode ErrorCodeManifestUnknown{1011};
inline constexpr ErrorCode ErrorCodeManifestInvalid{1012};
inline constexpr ErrorCode ErrorCodeManifestUnverified{1013};
inline constexpr ErrorCode ErrorCodeManifestBlobUnknown{1014};
inline constexpr ErrorCode ErrorCodeBlobUnknown{1015};
inline constexpr ErrorCode ErrorCodeBlobUploadUnknown{1016};
inline constexpr ErrorCode ErrorCodeBlobUploadInvalid{1017};
inline constexpr ErrorCode ErrorCodePaginationNumberInvalid{1018};

inline constexpr char ErrGroupErrcode[] = "errcode";
inline constexpr char ErrGroupV2[] = "registry.api.v2";

template <typename... Args>
registry::Error ErrorCode::WithArgs(const Args&... args) const {
  return registry::Error(*this, fmt::sprintf(Message(), args...));
}

template <typename... Args>
registry::Error Error::WithArgs(const Args&... args) const {
  return registry::Error(Code, fmt::sprintf(Code.Message(), args...), Detail);
}

}  // namespace engine::registry
