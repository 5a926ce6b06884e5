// Globs over repository paths, with "/" as the separator: "*" matches a run
// of characters without "/", "**" any run, "?" one character other than
// "/", "[a-z]" and "[!abc]" a character class (a negated class never
// matches "/"), and a backslash makes the next character literal.
//
//   auto g = registry::Glob::Compile("team/**");
//   if (g && g->Match("team/sub/app")) ...
//
// A compiled glob is immutable; any number of tasks may use one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace agent::velkor::registry {

class Glob {
 public:
  // Fails with "invalid glob %q: ..." for an unclosed or empty class or a
  // trailing backslash.
  [[nodiscard]] static base::Result<Glob> Compile(std::string_view pattern);
  // True when the whole of s matches.
  bool Match(std::string_view s) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// True when path matches one of the comma-separated globs of globs. Pieces
// are not trimmed (a blank is a character); a piece that is not a valid
// glob matches nothing.
bool isAllowedRepoPath(std::string_view path, std::string_view globs);

}  // namespace agent::velkor::registry
