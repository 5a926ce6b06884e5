#include "desktop/pkg/autostart/opener.h"

#include "base/exec.h"
#include "base/task.h"

namespace desktop::autostart {

namespace {

#ifdef __APPLE__
constexpr const char* kOpenProgram = "open";
#else
constexpr const char* kOpenProgram = "xdg-open";
#endif

class ExecOpener : public Opener {
 public:
  base::Error Open(const std::string& target) override {
    auto path = base::exec::LookPath(kOpenProgram);
    if (!path) return path.error();
    // A target that starts with "-" would read as an option.
    if (!target.empty() && target[0] == '-') return base::Errorf("refusing to open {}", base::Quote(target));
    // The opener may hand over to a long-lived program and stay with it:
    // no time limit, and the task only waits to reap it.
    base::exec::Cmd cmd{.Path = *path, .Args = {target}, .TimeLimit = base::Duration(0)};
    auto task = base::TryGo([cmd] { cmd.Output(base::Background()).second.Ignore(); }, "opener");
    if (!task) return task.error();
    return base::Error();
  }
};

}  // namespace

std::shared_ptr<Opener> SystemOpener() {
  static const auto opener = std::make_shared<ExecOpener>();
  return opener;
}

void OpenDir(const std::string& path, const agent::logs::Slog& log, Opener& opener) {
  if (auto err = opener.Open(path)) log.Info("Error while opening explorer", "err", err);
}

}  // namespace desktop::autostart
