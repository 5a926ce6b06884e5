// The ".env" file of the configuration folder: NAME=value lines loaded into
// the process environment where the environment lacks the name, so the real
// environment always wins and loading twice changes nothing.
//
//   config::sourceEnvfile(cfg->EnvfileLocation());
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent::config {

// Parses dotenv text: NAME=value lines, "#" comment lines, an optional
// "export " before the name, values bare (a " #" starts a comment; blanks
// around are dropped) or in single quotes (taken literally) or double quotes
// (\n, \r, \t, \", \\ escapes), quoted values spanning lines. Fails with
// "line N: ..." for a line without "=", a bad name or an unclosed quote.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Loads the file into the environment (see above). A missing file is
// silently skipped; a failure is logged ("Failed to load env from file").
void sourceEnvfile(const std::string& path);

}  // namespace agent::config
