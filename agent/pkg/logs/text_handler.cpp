/*
 * Builds the whole line in memory and hands it over in one Write, so concurrent records stay apart
 * if the writer keeps each write whole.
 */
#include "agent/pkg/logs/text_handler.h"

#include <ctime>

#include <fmt/format.h>

#include "agent/pkg/logs/text_format.h"

namespace agent::logs {

void TextHandler::Handle(const Record& record) {
  std::time_t tt = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  // Fills a local tm, unlike localtime, whose shared buffer concurrent calls would overwrite.
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 LevelName(record.level), record.message);
  // Only values are quoted; the message and the keys go out unchanged.
  for (const Attr& a : record.attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += detail::QuoteIfNeeded(a.value.Text());
  }
  line += '\n';
  // A log sink has nowhere to report its own failure.
  (void)out_->Write(line);
}

}  // namespace agent::logs
