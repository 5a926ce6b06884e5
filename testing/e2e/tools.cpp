#include "testing/e2e/tools.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/errors.h"

namespace testing::e2e {

Out Run(base::exec::Cmd cmd) {
  const auto start = std::chrono::steady_clock::now();
  auto [text, err] = cmd.Output(base::Background());
  Out o{text, 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  if (err) {
    auto* exit = base::As<base::exec::ExitError>(err);
    o.code = exit ? (exit->exit_code >= 0 ? exit->exit_code : 128 + exit->signal) : -1;
    if (!exit) ADD_FAILURE() << cmd.Path << " could not run (run scripts/install-deps.sh): " << err.Message();
  }
  return o;
}

}  // namespace testing::e2e
