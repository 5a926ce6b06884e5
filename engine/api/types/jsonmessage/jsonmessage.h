// The progress messages an engine streams while it pulls, pushes, imports,
// loads or builds: one JSON object after another, each a JSONMessage. The
// JSON form is a wire format (the API proxy writes such messages itself).
//
//   jsonmessage::JSONMessage m{.Status = "Downloaded newer image for nginx"};
//   if (auto err = m.Display(out, isTerminal)) return err;   // an error record
//   if (auto err = jsonmessage::DisplayJSONMessagesStream(*body, out, false)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/json/raw_message.h"
#include "base/json/record.h"

namespace engine::api::types::jsonmessage {

// A structured error of the stream. As an error its text is Message alone
// (base::As<JSONError> gives Code back).
struct JSONError : base::ErrorNode {
  JSONError() = default;
  JSONError(int code, std::string message) : Code(code), Message(std::move(message)) {}

  int Code = 0;
  std::string Message;

  std::string Error() const { return Message; }
  std::string Text() const override { return Message; }

  friend bool operator==(const JSONError& a, const JSONError& b) {
    return a.Code == b.Code && a.Message == b.Message;
  }
};
QV_JSON_RECORD(JSONError, QV_FIELD(Code, "code", OmitEmpty), QV_FIELD(Message, "message", OmitEmpty));

// Structured progress: Current of Total units (bytes when Units is empty).
struct JSONProgress {
  int64_t Current = 0;
  int64_t Total = 0;
  // Seconds since the Unix epoch.
  int64_t Start = 0;
  // Show no numbers.
  bool HideCounts = false;
  std::string Units;

  // Display settings, never in the JSON: the terminal whose width is
  // measured, the clock (system clock when unset), and a fixed width (0:
  // measure; 200 when nothing can be measured).
  uintptr_t terminalFd = 0;
  std::function<base::Time()> nowFunc;
  int winSize = 0;

  // The progress text: a bar when the width is above 110, the counts, and
  // the time left when the width is above 50; empty without progress.
  std::string String() const;

 private:
  int width() const;
  base::Time now() const;
};
QV_JSON_RECORD(JSONProgress, QV_FIELD(Current, "current", OmitEmpty), QV_FIELD(Total, "total", OmitEmpty),
               QV_FIELD(Start, "start", OmitEmpty), QV_FIELD(HideCounts, "hidecounts", OmitEmpty),
               QV_FIELD(Units, "units", OmitEmpty));

// One message. Every field is left out of the JSON when empty.
struct JSONMessage {
  // Raw output (build steps), written as it is.
  std::string Stream;
  std::string Status;
  std::optional<JSONProgress> Progress;
  // Pre-rendered progress text (the older form).
  std::string ProgressMessage;
  // The layer or image the message is about, and where it came from.
  std::string ID;
  std::string From;
  // Seconds and nanoseconds since the Unix epoch; TimeNano wins.
  int64_t Time = 0;
  int64_t TimeNano = 0;
  std::optional<JSONError> Error;
  std::string ErrorMessage;
  // Extra data, carried undecoded.
  std::optional<base::json::RawMessage> Aux;

  // Writes the message to out (off a terminal a progress bar is skipped
  // whole; on one it rewrites the current line). Returns the message's
  // Error, writing nothing, when it has one (ErrorMessage alone is no
  // error); failures of out are ignored.
  base::Error Display(base::Writer& out, bool isTerminal) const;
};
QV_JSON_RECORD(JSONMessage, QV_FIELD(Stream, "stream", OmitEmpty), QV_FIELD(Status, "status", OmitEmpty),
               QV_FIELD(Progress, "progressDetail", OmitEmpty), QV_FIELD(ProgressMessage, "progress", OmitEmpty),
               QV_FIELD(ID, "id", OmitEmpty), QV_FIELD(From, "from", OmitEmpty), QV_FIELD(Time, "time", OmitEmpty),
               QV_FIELD(TimeNano, "timeNano", OmitEmpty), QV_FIELD(Error, "errorDetail", OmitEmpty),
               QV_FIELD(ErrorMessage, "error", OmitEmpty), QV_FIELD(Aux, "aux", OmitEmpty));

// Reads messages from in until it ends and displays each in order. Returns
// the first error record (nothing after it is read), or the decoding error;
// a clean end of in is success.
[[nodiscard]] base::Error DisplayJSONMessagesStream(base::Reader& in, base::Writer& out, bool isTerminal);

}  // namespace engine::api::types::jsonmessage
