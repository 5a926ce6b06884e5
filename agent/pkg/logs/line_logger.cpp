/*
 * Prints plain lines with an optional time prefix and keeps one line logger per library name. A
 * library may ask for its logger before or after the structured logger is set: RedirectLineLoggers
 * switches the existing ones and stores the target, which LibraryLog applies to new ones. Both
 * hold the registry's mutex throughout, so no logger is missed in between.
 */
#include "agent/pkg/logs/line_logger.h"

#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/pkg/logs/fd_writer.h"
#include "agent/pkg/logs/slog_writer.h"

namespace agent::logs {

LineLogger::LineLogger(std::shared_ptr<base::Writer> out, int flags)
    : out_(std::move(out)), flags_(flags) {}

void LineLogger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lk(mu_);
  flags_ = flags;
}

int LineLogger::Flags() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flags_;
}

void LineLogger::SetOutput(std::shared_ptr<base::Writer> out) {
  std::lock_guard<std::mutex> lk(mu_);
  out_ = std::move(out);
}

void LineLogger::Print(std::string_view line) {
  std::shared_ptr<base::Writer> out;
  int flags;
  {
    // Output and flags are copied under the lock and the write happens outside it, so a slow
    // output does not block the setters. The copied pointer keeps the output alive if SetOutput
    // replaces it meanwhile.
    std::lock_guard<std::mutex> lk(mu_);
    out = out_;
    flags = flags_;
  }
  std::string text;
  if (flags & (kDate | kTime)) {
    std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    if (flags & kUTC) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01.
    if (flags & kDate) text += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags & kTime) text += fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  text += line;
  // An empty line still prints a line feed; testing empty() first keeps back() off an empty
  // string.
  if (text.empty() || text.back() != '\n') text += '\n';
  if (out) (void)out->Write(text);
}

LineLogger& StdLog() {
  static LineLogger* l = new LineLogger(Stderr());
  return *l;
}

namespace {

struct Libraries {
  std::mutex mu;
  std::map<std::string, LineLogger*, std::less<>> loggers;
  std::optional<Slog> target;  // set once SetLogger has run
};

Libraries& Libs() {
  static Libraries* l = new Libraries();
  return *l;
}

}  // namespace

LineLogger& LibraryLog(std::string_view library) {
  Libraries& libs = Libs();
  std::lock_guard<std::mutex> lk(libs.mu);
  auto it = libs.loggers.find(library);
  if (it != libs.loggers.end()) return *it->second;
  // Never freed, so references handed out earlier stay valid.
  auto* l = new LineLogger(Stderr());
  if (libs.target) {
    l->SetFlags(0);
    l->SetOutput(std::make_shared<SlogWriter>(*libs.target, std::string(library), Level::Trace));
  }
  libs.loggers.emplace(std::string(library), l);
  return *l;
}

namespace detail {

void RedirectLineLoggers(const Slog& logger) {
  Libraries& libs = Libs();
  std::lock_guard<std::mutex> lk(libs.mu);
  libs.target = logger;
  for (auto& [name, l] : libs.loggers) {
    l->SetFlags(0);
    l->SetOutput(std::make_shared<SlogWriter>(logger, name, Level::Trace));
  }
}

}  // namespace detail
}  // namespace agent::logs
