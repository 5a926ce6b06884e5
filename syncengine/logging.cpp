/*
 * Filters log messages by level, turns each into one line of text and writes it to a file
 * descriptor. Log checks the level, has FormatLine build the line, then writes it under the sink's
 * lock. A logger and its sub-loggers hold the same Sink, so one lock orders all their writes.
 */
#include "syncengine/logging.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace syncengine {
namespace {

class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // A single ::write may take only part of the bytes or be interrupted by a signal, so the loop
  // continues from done until n are out. On any other error, bytes already written stay written.
  base::Result<size_t> Write(const char* p, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write log: errno {}", errno);
      }
      done += static_cast<size_t>(w);
    }
    return n;
  }
  using base::Writer::Write;

 private:
  int fd_;
};

char LevelLetter(Level l) {
  switch (l) {
    case Level::Error: return 'E';
    case Level::Warn: return 'W';
    case Level::Info: return 'I';
    case Level::Debug: return 'D';
    case Level::Trace: return 'T';
    default: return '?';
  }
}

std::string LocalTimeText() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", std::string_view(buf, n), static_cast<long>(tv.tv_usec));
}

}  // namespace

std::shared_ptr<base::Writer> StdoutWriter() { return std::make_shared<FdWriter>(1); }
std::shared_ptr<base::Writer> StderrWriter() { return std::make_shared<FdWriter>(2); }

Logger::Logger(Level level, std::shared_ptr<base::Writer> writer) : level_(level) {
  // Without a writer sink_ stays null, which makes Enabled false for every level, so Log never
  // dereferences it.
  if (writer) {
    sink_ = std::make_shared<Sink>();
    sink_->writer = std::move(writer);
  }
}

Logger Logger::Sublogger(std::string_view name) const {
  Logger l = *this;
  l.scope_ = scope_.empty() ? std::string(name) : scope_ + "." + std::string(name);
  return l;
}

void Logger::Log(Level l, std::string_view message) const {
  if (!Enabled(l)) return;
  std::string line = FormatLine(LocalTimeText(), l, scope_, message);
  // Formatting is finished by now, so the lock covers only the write. A failed write loses the
  // line without telling the caller.
  std::lock_guard lock(sink_->mu);
  sink_->writer->Write(line).error().Ignore();
}

std::string FormatLine(std::string_view time_text, Level level, std::string_view scope, std::string_view message) {
  // A message keeps to one line: anything after a carriage return or an
  // inner line break is cut and marked.
  bool cut = false;
  // "a\nb" is cut to "a..." while "done\n" only loses its final break and gets no mark.
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' || (message[i] == '\n' && i + 1 != message.size())) {
      message = message.substr(0, i);
      cut = true;
      break;
    }
  }
  if (!cut && !message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(time_text.size() + scope.size() + message.size() + 16);
  out.append(time_text);
  out += " [";
  out += LevelLetter(level);
  out += "] ";
  if (!scope.empty()) {
    out += '[';
    out.append(scope);
    out += "] ";
  }
  for (char c : message) {
    // An escape byte becomes two visible characters, so a message cannot send control sequences to
    // a terminal.
    if (c == '\x1b') out += "^[";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  if (cut) out += "...";
  out += '\n';
  return out;
}

}  // namespace syncengine
