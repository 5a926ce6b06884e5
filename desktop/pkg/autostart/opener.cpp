#include "desktop/pkg/autostart/opener.h"

#include "base/exec.h"
#include "base/fs.h"
#include "base/strings.h"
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
    // no time limit on the program itself. Its failure (no handler, a
    // missing file) shows within kOpenWait; one still running then has
    // handed over, and its task only waits to reap it.
    base::exec::Cmd cmd{.Path = *path, .Args = {target}, .TimeLimit = base::Duration(0), .CombineStderr = true};
    auto result = base::MakeChan<base::Error>(1);
    auto task = base::TryGo(
        [cmd, result, name = base::fs::BaseName(*path)] {
          auto [out, err] = cmd.Output(base::Background());
          if (err) {
            std::string text(base::TrimSpace(out));
            if (text.size() > kMaxOutput) text.resize(kMaxOutput);
            err = base::Wrap(err, text.empty() ? name : name + ": " + text);
          }
          (void)result.TrySend(err);
        },
        "opener");
    if (!task) return task.error();
    base::Error err;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), wait_);
    base::Select(base::OnRecv(result, [&](std::optional<base::Error> e) { if (e) err = *e; }), base::OnDone(ctx));
    cancel();
    return err;
  }

  explicit ExecOpener(base::Duration wait) : wait_(wait) {}

 private:
  // What of the opener's own words goes into the error.
  static constexpr size_t kMaxOutput = 512;
  const base::Duration wait_;
};

}  // namespace

std::shared_ptr<Opener> SystemOpener() {
  static const auto opener = std::make_shared<ExecOpener>(kOpenWait);
  return opener;
}

void OpenDir(const std::string& path, const agent::logs::Slog& log, Opener& opener) {
  if (auto err = opener.Open(path)) log.Info("Error while opening explorer", "err", err);
}

}  // namespace desktop::autostart
