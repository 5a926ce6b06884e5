/*
 * Runs client commands to a timed result and puts listings in a fixed order, so that tests can
 * compare the two.
 */
#include "testing/e2e/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "base/errors.h"

namespace testing::e2e {

// A negative exit_code selects the signal: signal 9 gives 137. Any error other than ExitError
// gives -1.
Out Run(base::exec::Cmd cmd) {
  const auto start = std::chrono::steady_clock::now();
  auto [text, err] = cmd.Output(base::Background());
  Out o{text, 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  if (err) {
    auto* exit = base::As<base::exec::ExitError>(err);
    o.code = exit ? (exit->exit_code >= 0 ? exit->exit_code : 128 + exit->signal) : -1;
    if (!exit) ADD_FAILURE() << cmd.Path << " could not run (run scripts/install-deps.sh): " << err.Message();
  }
  // ADD_FAILURE does not stop the test, so callers still get the -1 result.
  return o;
}

// Duplicates stay, and an unended last line gains its newline: "b\na" becomes "a\nb\n".
std::string SortedLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace testing::e2e
