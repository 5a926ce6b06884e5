#include "agent/pkg/state/installation_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/pkg/state/files.h"
#include "base/crypto.h"

namespace agent::state {

std::string NewInstallationID() { return "iid_" + base::NewUUIDv4(); }

std::string assignNewInstallationID(const logs::Slog& logger, const std::string& path) {
  std::string id = NewInstallationID();
  logger.Info("Assigning new installation ID", "iid", id);
  if (auto err = writeInstallationID(logger, path, id)) {
    logger.Error("Failed to persist installation ID", "err", err, "path", path, "iid", id);
  }
  return id;
}

namespace {

base::Error WriteNewFile(const std::string& path, const std::string& content) {
  // Exclusive creation: an id file that appeared since the check (or one
  // that could not be read) is never replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return MakePathError("open", path, errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      // A partial id would never be replaced: take it away.
      ::unlink(path.c_str());
      return MakePathError("write", path, code);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return MakePathError("close", path, errno);
  return base::Error();
}

}  // namespace

base::Error writeInstallationID(const logs::Slog& logger, const std::string& path, const std::string& id) {
  if (ReadFile(path).ok()) return base::New("cannot overwrite existing installation ID");
  std::string dir = DirName(path);
  if (auto err = MkdirAll(dir, 0777)) {
    return base::Wrapf(err, "create installation ID directory {}", base::Quote(dir));
  }
  if (auto err = WriteNewFile(path, id)) {
    logger.Error("Failed to write installation ID", "err", err, "path", path);
    return base::Errorf("write installation id: {}", base::Quote(err.Message()));
  }
  return base::Error();
}

}  // namespace agent::state
