#include "agent/pkg/velkor/registry/glob.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace agent::velkor::registry {

namespace {

// One character of a class, written so that RE2 reads it literally.
void AppendClassChar(std::string& out, unsigned char c) {
  // A hex escape keeps characters such as '^', '-' and ']' from acting as class syntax.
  if (c < 0x80) {
    out += fmt::format("\\x{{{:x}}}", c);
  } else {
    out += static_cast<char>(c);  // part of a UTF-8 sequence
  }
}

base::Error Invalid(std::string_view pattern, std::string_view why) {
  return base::Errorf("invalid glob \"{}\": {}", pattern, why);
}

}  // namespace

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i == pattern.size()) return Invalid(pattern, "trailing backslash");
      re += RE2::QuoteMeta(std::string(1, pattern[i]));
    } else if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        re += ".*";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '[') {
      // j runs ahead to the closing bracket. A negated class also excludes '/', so it cannot cross
      // a path segment.
      size_t j = i + 1;
      bool negate = j < pattern.size() && pattern[j] == '!';
      if (negate) ++j;
      std::string cls = negate ? "[^/" : "[";
      bool closed = false, any = false;
      while (j < pattern.size()) {
        unsigned char ch = static_cast<unsigned char>(pattern[j]);
        // A ']' in first place is a literal member: "[]a]" matches "]" or "a".
        if (ch == ']' && any) {
          closed = true;
          break;
        }
        if (ch == '\\') {
          if (++j == pattern.size()) break;
          ch = static_cast<unsigned char>(pattern[j]);
        }
        AppendClassChar(cls, ch);
        any = true;
        ++j;
        // A '-' just before the closing bracket is no range; the next round adds it as a literal.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          unsigned char hi = static_cast<unsigned char>(pattern[j + 1]);
          j += 2;
          if (hi == '\\') {
            if (j == pattern.size()) break;
            hi = static_cast<unsigned char>(pattern[j++]);
          }
          if (hi < ch) return Invalid(pattern, "range out of order");
          cls += '-';
          AppendClassChar(cls, hi);
        }
      }
      if (!closed) return Invalid(pattern, "unclosed character class");
      re += cls + "]";
      i = j;
    } else {
      re += RE2::QuoteMeta(std::string(1, c));
    }
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  // Lets the ".*" of "**" match newlines too.
  opts.set_dot_nl(true);
  auto compiled = std::make_shared<RE2>(re, opts);
  if (!compiled->ok()) return Invalid(pattern, compiled->error());
  Glob g;
  g.re_ = std::move(compiled);
  return g;
}

// A Glob without a compiled expression matches nothing.
bool Glob::Match(std::string_view s) const { return re_ && RE2::FullMatch(s, *re_); }

// Commas split the list before compiling, even inside brackets. Pieces that don't compile are
// skipped, and an empty piece matches only an empty path.
bool isAllowedRepoPath(std::string_view path, std::string_view globs) {
  size_t start = 0;
  for (;;) {
    size_t comma = globs.find(',', start);
    std::string_view piece = globs.substr(start, comma == std::string_view::npos ? globs.size() - start : comma - start);
    auto g = Glob::Compile(piece);
    if (g && g->Match(path)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace agent::velkor::registry
