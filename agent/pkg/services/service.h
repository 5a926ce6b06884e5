// Service files: one TOML file per development service in the services
// folder, naming the local ports to open on loopback and the running
// containers that may serve them.
//
//   # postgres.toml
//   ports = [ { local-port = 5432 } ]
//   selector.image-names = [ "postgres" ]
//
//   auto [svc, ok] = services::ServiceFromFile(dir + "/postgres.toml");
//   svc.String();   // "postgres (5432)"
//
// Keys match without regard to case; unknown keys are ignored. A file that
// cannot be read, decoded or validated gives an invalid service carrying
// its name, its path and the reason, never a failure of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace agent::services {

// The values below are plain records: any task may read one, one task
// changes it; values sent by a watcher are never changed afterwards.

struct Selector {
  std::vector<std::string> ImageNames;  // image-names
  std::map<std::string, std::string> Labels;  // labels

  friend bool operator==(const Selector&, const Selector&) = default;
};

struct PortBinding {
  uint16_t LocalPort = 0;      // local-port, opened on loopback
  uint16_t ContainerPort = 0;  // container-port, inside the container

  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

using Ports = std::vector<PortBinding>;

struct Service {
  std::string Name;
  services::Selector Selector;
  services::Ports Ports;
  // Why the service is invalid; empty for a valid one. An invalid service
  // has no selector and no ports.
  base::Error Err;
  // The file it was read from (never taken from the file's content).
  std::string location;

  bool IsValid() const { return !Err; }
  // "postgres (5432)", "neo4j (7474, 7687)", "x (no ports configured)",
  // "x (invalid)".
  std::string String() const;
  // The service with its defaults: the name from the file name, a binding's
  // container port from its local port.
  Service withDefaults() const;
  // The first rule the service breaks, or none.
  base::Error validate() const;

  // Errors compare by text (the kinds travel with the text).
  friend bool operator==(const Service& a, const Service& b);
};

// The configuration of a folder: its valid services, then its invalid ones.
using Config = std::vector<Service>;

// The largest service file read; a service file is a few hundred bytes.
inline constexpr size_t kMaxServiceFileSize = 1 << 20;

// Reads one service file. The flag is true for a valid service. Only a
// regular file (or a symlink to one) of at most kMaxServiceFileSize bytes
// is read: anything else (a FIFO, a device, a folder) is an invalid
// service at once, and opening it never waits.
std::pair<Service, bool> ServiceFromFile(const std::string& path);

// The same from the file's text, for a file at path.
std::pair<Service, bool> ServiceFromText(const std::string& path, std::string_view text);

}  // namespace agent::services
