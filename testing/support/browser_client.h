// The test client of testing/browser: scripts run by node that drive
// Debian's chromium through pages the program serves, each printing one
// "PASS <name>" or "FAIL <name>: <why>" line per check.
//
//   BrowserClient client;
//   ASSERT_NO_FATAL_FAILURE(RequireBrowserClient(QV_SOURCE_DIR, client));
//   auto [out, err] = client.Run("terminal_pages.js", config, 90s);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/exec.h"

namespace testing::support {

inline constexpr char kChromium[] = "/usr/bin/chromium";

struct BrowserClient {
  std::string node;  // node's path
  std::string dir;   // testing/browser of the source tree

  // Runs the client's script with its JSON config, within limit; its
  // output and standard error together.
  std::pair<std::string, base::Error> Run(const std::string& script, const std::string& config,
                                          std::chrono::seconds limit) const {
    base::exec::Cmd cmd{.Path = node, .Args = {dir + "/" + script, config}, .TimeLimit = limit, .CombineStderr = true};
    return cmd.Output(base::Background());
  }
};

// Finds node, chromium and the client's npm packages under source_dir. A
// missing one fails the test: it never passes by skipping.
inline void RequireBrowserClient(const std::string& source_dir, BrowserClient& client) {
  auto node = base::exec::LookPath("node");
  ASSERT_TRUE(node.ok()) << "node is required: " << node.error().Message();
  ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is required (scripts/install-deps.sh)";
  const std::string dir = source_dir + "/testing/browser";
  ASSERT_EQ(access((dir + "/node_modules/puppeteer-core").c_str(), R_OK), 0)
      << "the browser test client's npm packages are missing: run scripts/install-deps.sh";
  client = {*node, dir};
}

// s as a JSON string, for the scripts' config.
inline std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace testing::support
