#include <string>

#include "agent/pkg/version/version.h"
#include "base/exec.h"

namespace agent::version::detail {

namespace {

// Runs `tool -productVersion` and collects its standard output and error
// together; false when it cannot start, fails, or outlasts the limit.
bool RunTool(const std::string& tool, int limit_ms, std::string* out) {
  base::exec::Cmd cmd{.Path = tool,
                      .Args = {"-productVersion"},
                      .TimeLimit = std::chrono::milliseconds(limit_ms),
                      .CombineStderr = true};
  auto [text, err] = cmd.Output(base::Background());
  if (err) return false;
  // The answer is a few characters; anything long is wrong anyway.
  *out = text.substr(0, 4096);
  return true;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DetectOS(const std::string& tool, int limit_ms) {
  std::string out;
  if (!RunTool(tool, limit_ms, &out)) return "darwin";
  std::string v = Trim(out);
  if (v.empty() || v.size() > 10) return "darwin";
  return "macOS/" + v;
}

}  // namespace agent::version::detail
