/*
 * Settles the configuration folder and loads the configuration from it. The folder is kept in one
 * process-wide variable under a mutex: the first Dir call fills it from the environment or the
 * home folder, SetDir overwrites it and ResetDir empties it. Loading opens the file, feeds it to a
 * ConfigFile through FdReader and hands back that object along with any error.
 */
#include "engine/cli/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/cli/config/credentials/default_store.h"
#include "engine/cli/config/files.h"

namespace engine::cli::config {
namespace {

// Guards config_dir. It isn't recursive, so code that holds it must not call Dir, SetDir or
// ResetDir.
std::mutex dir_mu;
std::optional<std::string> config_dir;

// Reads an open file descriptor; Load owns and closes it.
class FdReader : public base::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return base::ErrEOF();
      // A read interrupted by a signal before any data arrived (EINTR) is tried again, not
      // reported.
      if (errno != EINTR) return NewPathError("read", name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

namespace detail {

std::string getHomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 even when the account has no entry, so found is tested too. pw_dir points
  // into buf and is copied into the result before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

void ResetDir() {
  std::lock_guard<std::mutex> lk(dir_mu);
  config_dir.reset();
}

}  // namespace detail

std::string Dir() {
  std::lock_guard<std::mutex> lk(dir_mu);
  if (!config_dir) {
    const char* env = std::getenv(EnvOverrideConfigDir);
    config_dir = (env && *env) ? std::string(env) : JoinPath(detail::getHomeDir(), ".velkor");
  }
  return *config_dir;
}

void SetDir(std::string dir) {
  std::lock_guard<std::mutex> lk(dir_mu);
  config_dir = std::move(dir);
}

std::string ContextStoreDir() { return JoinPath(Dir(), "contexts"); }

std::pair<std::unique_ptr<ConfigFile>, base::Error> Load(std::string_view folder) {
  std::string filename = JoinPath(folder.empty() ? Dir() : std::string(folder), ConfigFileName);
  auto cfg = ConfigFile::New(filename);
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, as later calls may change it.
    int code = errno;
    if (code == ENOENT) return {std::move(cfg), base::Error()};
    return {std::move(cfg), base::Wrap(NewPathError("open", filename, code), "loading config file")};
  }
  FdReader r(fd, filename);
  base::Error err = cfg->LoadFromReader(r);
  ::close(fd);
  if (err) err = base::Wrapf(err, "parsing config file ({})", filename);
  return {std::move(cfg), err};
}

std::unique_ptr<ConfigFile> LoadDefaultConfigFile(base::Writer& warnings) {
  auto [cfg, err] = Load(Dir());
  if (err) warnings.Write("WARNING: Error " + err.Message() + "\n").error().Ignore();
  if (!cfg->ContainsAuth()) cfg->CredentialsStore = credentials::DetectDefaultStore(cfg->CredentialsStore);
  // cfg is a structured binding, which a return doesn't move by itself, and a unique_ptr can't be
  // copied.
  return std::move(cfg);
}

}  // namespace engine::cli::config
