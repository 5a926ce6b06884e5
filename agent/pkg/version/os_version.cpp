#include <fstream>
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

// The value of a KEY=value line of os-release, its quotes removed; empty
// when the line sets another key.
std::string ReleaseValue(const std::string& line, const std::string& key) {
  if (line.compare(0, key.size() + 1, key + "=") != 0) return "";
  std::string v = Trim(line.substr(key.size() + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  // A label, not free text: anything beyond a name and a version is dropped.
  std::string out;
  for (char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) break;
    out.push_back(c);
  }
  return out.substr(0, 32);
}

}  // namespace

std::string DetectOSRelease(const std::string& path) {
  std::ifstream in(path);
  std::string id, version, line;
  for (int n = 0; n < 200 && std::getline(in, line); ++n) {
    if (auto v = ReleaseValue(line, "ID"); !v.empty()) id = v;
    if (auto v = ReleaseValue(line, "VERSION_ID"); !v.empty()) version = v;
  }
  if (id.empty()) return "linux";
  return version.empty() ? id : id + "/" + version;
}

std::string DetectOS(const std::string& tool, int limit_ms) {
  std::string out;
  if (!RunTool(tool, limit_ms, &out)) return "darwin";
  std::string v = Trim(out);
  if (v.empty() || v.size() > 10) return "darwin";
  return "macOS/" + v;
}

}  // namespace agent::version::detail
