#include "agent/pkg/logs/slog_writer.h"

#include <string_view>

namespace agent::logs {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<size_t> SlogWriter::Write(const char* p, size_t n) {
  if (logger.Enabled(level)) logger.Log(level, Trim(std::string_view(p, n)), "source", source);
  return n;
}

}  // namespace agent::logs
