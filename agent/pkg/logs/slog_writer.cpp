/*
 * Passes each write on as one trimmed record if the logger takes that level.
 */
#include "agent/pkg/logs/slog_writer.h"

#include "base/strings.h"

namespace agent::logs {

base::Result<size_t> SlogWriter::Write(const char* p, size_t n) {
  if (logger.Enabled(level)) logger.Log(level, base::TrimSpace(std::string_view(p, n)), "source", source);
  return n;
}

}  // namespace agent::logs
