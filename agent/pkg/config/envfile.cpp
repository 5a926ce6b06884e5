/*
 * Turns NAME=value text into an ordered list of pairs and puts into the process environment those
 * names it lacks. sourceEnvfile reads the whole file and has ParseDotenv parse all of it before it
 * touches the environment, so a syntax error on a late line means that no variable is set. The
 * parser keeps one position and one line counter, which move together in Next once an entry is
 * done; a quoted value may carry an entry over several lines in between.
 */
#include "agent/pkg/config/envfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/state/files.h"

namespace agent::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// "\r" goes as well, so CRLF files parse like LF ones. The result still points into the caller's
// buffer; Run needs that to work out value_pos by subtracting pointers.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : s_(text) {}

  base::Result<std::vector<std::pair<std::string, std::string>>> Run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      size_t end = s_.find('\n', pos_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = TrimBlanks(s_.substr(pos_, end - pos_));
      if (line.empty() || line.front() == '#') {
        Next(end);
        continue;
      }
      // Both prefixes are seven characters with the blank, so "export=1" does not match and
      // defines a variable named "export".
      if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = TrimBlanks(line.substr(7));
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return Fail("no \"=\" after the variable name");
      std::string_view name = TrimBlanks(line.substr(0, eq));
      if (name.empty()) return Fail("empty variable name");
      for (char c : name) {
        if (!IsNameChar(c)) return Fail(fmt::format("unexpected character {} in variable name", base::Quote(std::string(1, c))));
      }
      // The value starts after "=" in the text itself: a quoted one may run
      // over several lines.
      size_t value_pos = static_cast<size_t>(line.data() - s_.data()) + eq + 1;
      while (value_pos < s_.size() && IsBlank(s_[value_pos])) ++value_pos;
      std::string value;
      size_t value_end = end;
      if (value_pos < s_.size() && (s_[value_pos] == '"' || s_[value_pos] == '\'')) {
        auto r = Quoted(value_pos, &value);
        if (!r) return r.error();
        value_end = *r;
      } else {
        std::string_view bare = s_.substr(value_pos, end - value_pos);
        // A "#" after a blank starts a comment.
        for (size_t i = 0; i < bare.size(); ++i) {
          // "a#b" stays whole, while "1 # note" is cut to "1 " and trimmed to "1". The i == 0 case
          // makes "A=# note" an empty value.
          if (bare[i] == '#' && (i == 0 || IsBlank(bare[i - 1]))) {
            bare = bare.substr(0, i);
            break;
          }
        }
        value = std::string(TrimBlanks(bare));
      }
      out.emplace_back(std::string(name), std::move(value));
      // The rest of the line after a closing quote is ignored.
      size_t line_end = s_.find('\n', value_end);
      Next(line_end == std::string_view::npos ? s_.size() : line_end);
    }
    return out;
  }

 private:
  void Next(size_t line_end) {
    for (size_t i = pos_; i < line_end && i < s_.size(); ++i) line_ += s_[i] == '\n';
    pos_ = line_end + 1;
    ++line_;
  }

  // line_ changes only in Next, so an unclosed quote is reported at the line where its entry
  // starts, not at the end of the text.
  base::Error Fail(std::string_view what) const { return base::Errorf("line {}: {}", line_, what); }

  // The quoted value at p; returns the position after its closing quote.
  base::Result<size_t> Quoted(size_t p, std::string* out) {
    char quote = s_[p++];
    while (p < s_.size()) {
      char c = s_[p];
      if (c == quote) return p + 1;
      // The backslash takes the next character with it, so \" does not close the value. An unknown
      // escape such as \d keeps both characters.
      if (quote == '"' && c == '\\' && p + 1 < s_.size()) {
        char e = s_[p + 1];
        switch (e) {
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          default:
            out->push_back('\\');
            out->push_back(e);
        }
        p += 2;
        continue;
      }
      out->push_back(c);
      ++p;
    }
    return Fail("unterminated quoted value");
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  return DotenvParser(text).Run();
}

void sourceEnvfile(const std::string& path) {
  struct stat st {};
  // Only a missing file ends here; after another stat failure the read below is still tried, and
  // its error is logged.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  auto log = logs::Logger();
  auto text = state::ReadFile(path);
  if (!text) {
    log.Error("Failed to load env from file", "path", path, "err", text.error());
    return;
  }
  auto vars = ParseDotenv(*text);
  if (!vars) {
    log.Error("Failed to load env from file", "path", path, "err", vars.error());
    return;
  }
  // For a name given twice the first value wins: after "A=1" is set, getenv finds A and "A=2" is
  // passed over.
  for (const auto& [name, value] : *vars) {
    // The real environment wins, even with an empty value.
    if (std::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 0);
  }
  log.Info("Loaded env from file", "path", path);
}

}  // namespace agent::config
