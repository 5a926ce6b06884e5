// Keys authorized while the worker runs: sshd reads the file at each login.
#include "base/fs.h"
#include "testing/sshworker/worker.h"

namespace testing::sshworker {

base::Error SSHWorker::AuthorizeKey(const std::string& line) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string path = dir_->Path("authorized_keys");
  auto old = base::fs::ReadFile(path);
  std::string text = old ? *old : "";
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += line + "\n";
  return base::fs::WriteFileAtomic(path, text, 0600);
}

}  // namespace testing::sshworker
