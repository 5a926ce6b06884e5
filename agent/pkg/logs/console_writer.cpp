/*
 * Formats a log event as one line: time, level, message, then the fields sorted by key, with ANSI
 * color codes when asked for. WriteEvent hands the finished line to the output. The codes are put
 * around the parts and change nothing else, so the visible text is the same with and without
 * colors.
 */
#include "agent/pkg/logs/console_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/pkg/logs/text_format.h"
#include "agent/pkg/logs/timestamp.h"

namespace agent::logs {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[90m";
constexpr const char* kBold = "\x1b[1m";

const char* LevelColor(Level l) {
  switch (NamedLevel(l)) {
    case Level::Trace: return "\x1b[35m";  // magenta
    case Level::Debug: return "\x1b[33m";  // yellow
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[31m";   // red
    case Level::Error:
    case Level::Fatal: return "\x1b[1m\x1b[31m";
  }
  return "";
}

std::string FieldValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDuration:
      // Durations become a bare count of milliseconds, cut toward zero: 1.5 seconds give 1500 and
      // 900 microseconds give 0. Value::Text would keep the unit.
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(v.duration()).count());
    case Value::Kind::kTime:
      return FormatTimestamp(v.time());
    case Value::Kind::kStrings: {
      std::string out = "[";
      for (size_t i = 0; i < v.strings().size(); ++i) {
        if (i) out += ',';
        // Quoting each item keeps a comma inside an item apart from the commas between items.
        out += base::Quote(v.strings()[i]);
      }
      return out + "]";
    }
    default:
      return detail::QuoteIfNeeded(v.Text());
  }
}

}  // namespace

std::string ConsoleWriter::Format(const EventRecord& event, bool colors) {
  std::string line;
  if (colors) line += kDim;
  line += FormatTimestamp(event.time);
  if (colors) line += kReset;
  line += ' ';
  if (colors) line += LevelColor(event.level);
  line += LevelAbbrev(event.level);
  if (colors) line += kReset;
  // An empty message adds no space of its own, so the fields follow the level after a single
  // space.
  if (!event.message.empty()) {
    line += ' ';
    if (colors) line += kBold;
    line += event.message;
    if (colors) line += kReset;
  }
  // Pointers are sorted instead of the fields, which leaves the event unchanged and copies no
  // values. They point into event and are used only within this call. The sort is stable, so
  // fields with the same key keep the order in which they were logged.
  std::vector<const Attr*> fields;
  fields.reserve(event.fields.size());
  for (const Attr& a : event.fields) fields.push_back(&a);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Attr* a, const Attr* b) { return a->key < b->key; });
  for (const Attr* a : fields) {
    line += ' ';
    if (colors) line += kDim;
    line += a->key;
    line += '=';
    if (colors) line += kReset;
    line += FieldValue(a->value);
  }
  line += '\n';
  return line;
}

void ConsoleWriter::WriteEvent(const EventRecord& event) {
  // One write per line, so lines of concurrent events never interleave.
  (void)out_->Write(Format(event, colors_));
}

bool ColorsFromEnvironment() {
  const char* v = std::getenv("QX_CLOUD_LOGS_ENABLE_COLORS");
  // The match is exact: "1", "TRUE" or an unset variable leave the colors off.
  return v != nullptr && std::strcmp(v, "true") == 0;
}

}  // namespace agent::logs
