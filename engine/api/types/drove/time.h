// The instants of the cluster records (creation, update, task status), as
// the engine writes them: RFC 3339 text with up to nine fraction digits,
// keeping the offset they were written with. The zero value is the
// engine's "not set", written "0001-01-01T00:00:00Z".
//
//   drove::Time t(base::RealClock().Now());
//   if (!node.CreatedAt.IsZero()) show(node.CreatedAt.time());
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/result.h"

namespace engine::api::types::drove {

class Time {
 public:
  // The zero time.
  Time() = default;
  // t as written with offset ("+02:00"; zero writes "Z").
  explicit Time(base::Time t, std::chrono::minutes offset = std::chrono::minutes(0)) : t_(t), offset_(offset) {}

  bool IsZero() const { return !t_.has_value(); }
  // The instant; the epoch for the zero time.
  base::Time time() const { return t_.value_or(base::Time()); }
  std::chrono::minutes offset() const { return offset_; }
  // The RFC 3339 text, trailing zeros of the fraction dropped.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::optional<base::Time> t_;
  std::chrono::minutes offset_{0};
};

// The text that stands for the zero time.
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// Reads an RFC 3339 text; kZeroTimeText gives the zero time. Fails with the
// time parser's error.
[[nodiscard]] base::Result<Time> ParseTime(std::string_view text);

// Written as its String() in a JSON string; a JSON string is read with
// ParseTime. A time is a record to the JSON writer: never left out as empty.
void JsonEncode(base::json::Output& out, const Time& t);
[[nodiscard]] base::Error JsonDecode(base::json::Input& in, Time* t);
std::string JsonTypeName(base::json::Tag<Time>);

}  // namespace engine::api::types::drove
