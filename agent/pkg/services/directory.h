// The services folder and its watcher: every service file of the folder
// read as one Config, delivered again each time the folder changes.
//
//   auto dir = services::NewConfigDirectory(cfg_dir + "/services");   // writes the examples
//   auto w = services::NewDirectoryWatcher(*dir);
//   for (;;) base::Select(base::OnRecv((*w)->Configs(), ...), base::OnRecv((*w)->Errors(), ...));
//   (*w)->Close();
#pragma once

#include <memory>
#include <string>

#include "agent/pkg/services/service.h"
#include "base/chan.h"
#include "base/result.h"

namespace agent::services {

// A plain value; any task may use it.
class Directory {
 public:
  explicit Directory(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The "*.toml" files of the folder in byte order of their names (those
  // ending with ".example.toml" left out): valid services, then invalid.
  [[nodiscard]] base::Result<Config> ReadConfig() const;

 private:
  std::string path_;
};

// Creates the folder (and its parents) and writes every example file into
// it as "<name>.example", replacing what is there.
[[nodiscard]] base::Result<Directory> NewConfigDirectory(const std::string& path);

// Writes one example file (created or truncated, mode 0666 before the umask).
[[nodiscard]] base::Error writeExample(const std::string& path, std::string_view data);

// Several tasks may call any member at once; Close may be called more than
// once. Configs and Errors are unbuffered: the consumer keeps receiving from
// both until it calls Close, after which both close.
class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;
  virtual void Close() = 0;
  virtual base::Chan<Config> Configs() = 0;
  virtual base::Chan<base::Error> Errors() = 0;
};

// Re-reads the folder 100 ms after a creation alone, 1 ms after any other
// event, once the events have paused that long; delivers the first reading
// always and later ones only when they differ.
[[nodiscard]] base::Result<std::shared_ptr<ConfigWatcher>> NewDirectoryWatcher(const Directory& dir);

}  // namespace agent::services
