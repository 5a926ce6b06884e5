// Running containers whose published ports are real: the engine's list
// answer (GET /containers/json, with the "status" and "label" filters)
// built from containers the test adds, each published TCP port served by an
// echo server on 127.0.0.1 at a free port, which the answer reports as the
// entry's PublicPort. For code that picks a container and dials its port.
//
//   auto running = engineserver::RunningContainers::Install(**srv);
//   auto id = running->Add({.name = "db", .image = "postgres:16", .published = {5432}});
//   uint16_t port = running->PublicPort(id, 5432);   // echoes what it gets
//
// Installed after Engine::Install, its list route wins over the engine's.
// Several tasks may use one set at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/engineserver/server.h"

namespace testing::engineserver {

struct RunningContainer {
  std::string name;
  std::string image;
  std::map<std::string, std::string> labels;
  int64_t created = 0;  // Unix seconds
  // Container ports published on an echo server each.
  std::vector<uint16_t> published;
  // Container ports listed without a host port.
  std::vector<uint16_t> exposed;
  std::string state = "running";
};

class RunningContainers {
 public:
  [[nodiscard]] static std::shared_ptr<RunningContainers> Install(Server& srv);
  ~RunningContainers();

  // The new container's id (64 hex digits).
  std::string Add(RunningContainer def);
  // "running" or "exited"; an exited container's echo servers stop.
  void SetState(const std::string& id, const std::string& state);
  void Remove(const std::string& id);
  // The host port of a published container port; 0 when none.
  uint16_t PublicPort(const std::string& id, uint16_t container_port) const;
  // Connections the echo servers have accepted so far.
  int Accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing::engineserver
