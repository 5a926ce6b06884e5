/*
 * Reads a folder of service files into one Config and prepares that folder at start.
 * NewConfigDirectory creates the folder, writes the embedded examples through writeExample and
 * hands back a Directory holding only the path. ReadConfig lists the folder afresh on each call,
 * so nothing is cached between readings.
 */
#include "agent/pkg/services/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/pkg/services/examples.h"
#include "base/fs.h"

namespace agent::services {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

base::Result<Config> Directory::ReadConfig() const {
  DIR* d = ::opendir(path_.c_str());
  if (!d) {
    return base::Wrap(base::fs::NewPathError("open", path_, errno),
                      "find service files in dir " + base::Quote(path_));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name[0] == '.') {
      // Hidden files are left out, as a "*" pattern leaves them out.
      continue;
    }
    // "redis.toml" is taken, "redis.example.toml" is not, and "redis.toml.example", the form
    // NewConfigDirectory writes, fails the first test. The name is copied because readdir may
    // reuse the entry's memory.
    if (EndsWith(name, ".toml") && !EndsWith(name, ".example.toml")) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps two readings of an unchanged folder in the same
  // order.
  std::sort(names.begin(), names.end());
  Config valid, invalid;
  for (const auto& name : names) {
    auto [svc, ok] = ServiceFromFile(base::fs::JoinPath(path_, name));
    (ok ? valid : invalid).push_back(std::move(svc));
  }
  for (auto& s : invalid) valid.push_back(std::move(s));
  return valid;
}

base::Error writeExample(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Wrapf(base::fs::NewPathError("open", path, errno), "create file at path {}", base::Quote(path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write's error is saved first.
      int e = errno;
      ::close(fd);
      return base::Wrap(base::fs::NewPathError("write", path, e), "write example config");
    }
    // write may take fewer bytes than asked; the next round goes on from done.
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Error();
}

base::Result<Directory> NewConfigDirectory(const std::string& path) {
  if (base::Error err = base::fs::MkdirAll(path, 0777))
    return base::Wrapf(err, "create service config directory at path {}", base::Quote(path));
  for (const auto& f : Examples()) {
    std::string target = base::fs::JoinPath(path, std::string(f.name) + ".example");
    if (base::Error err = writeExample(target, f.data)) {
      return base::Wrap(base::Wrapf(err, "create example config at path {}", base::Quote(target)),
                        "create example configs");
    }
  }
  return Directory(path);
}

}  // namespace agent::services
