// Helpers of this folder's tests: a home and configuration folder under a
// temporary folder, the environment variables the layers read cleared for
// the test and restored after it, and a recording process logger.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/state/test_support.h"

namespace agent::config::testing {

using state::testing::Exists;
using state::testing::ReadText;
using state::testing::RecordedLogs;
using state::testing::TempDir;
using state::testing::WriteText;

inline const char* const kLayerVariables[] = {
    "QX_CLOUD_LOGS_VERBOSE",           "QX_CLOUD_LOGS_TRACE",
    "QX_CLOUD_DISCOVERY_TIMEOUT",      "QX_CLOUD_TOKEN",
    "QX_DESKTOP_DEFAULT_RUNTIME",      "QX_DESKTOP_EMBEDDED_RUNTIME_VM_IMAGE",
    "QX_CLOUD_BIND_MOUNTS_ENABLED",    "QX_CLOUD_BIND_MOUNTS_ALLOW_LIST",
    "QX_CLOUD_USE_WEBSOCKET",          "HTTP_PROXY",
    "HTTPS_PROXY",                     "NO_PROXY",
    "XDG_CONFIG_HOME",                 "QV_TEST_EXPANDED",
    "XDG_DATA_HOME",
};

// Clears the variables when made and puts back their old values at the end.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const char* name : kLayerVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      else saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
  }
  ~CleanEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A test with its own home and configuration folder.
class ConfigTest : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.path(); }
  std::string config_dir() const { return tmp_ / ".config/quorvane"; }
  std::string user_file() const { return tmp_ / ".quorvane.properties"; }
  std::string cloud_file() const { return config_dir() + "/cloud.properties"; }
  std::string toml_file() const { return config_dir() + "/desktop.toml"; }
  std::string env_file() const { return config_dir() + "/.env"; }

  // A configuration on the test's folders; desktop mode with kernel release
  // 21.0.0 unless told otherwise.
  std::shared_ptr<Config> New(bool desktop = true, std::string release = "21.0.0") {
    std::vector<Option> opts = {WithFolders(home(), config_dir()),
                                WithKernelRelease([release] { return base::Result<std::string>(release); })};
    if (desktop) opts.push_back(WithDesktopConfig());
    return NewWithOpts(opts).value();
  }

  CleanEnvironment env_;
  TempDir tmp_;
};

}  // namespace agent::config::testing
