// A stateful stand-in engine on top of the test engine server: containers
// that can be created, started, stopped, killed, removed, inspected and
// listed (with label and status filters, creation times and status texts),
// an event stream of what happens to them (from now on or since a time,
// with type, event and label filters), image pulls with progress lines (or scripted 404 / 429 failures),
// image loads read as they stream in (in constant memory), system
// information, published ports served by a greeting echo service, and attach as a raw 101 stream that echoes its input until
// the client half-closes.
//
//   auto srv = engineserver::Server::StartUnix();
//   auto engine = engineserver::Engine::Install(**srv);
//   ... a client creates and starts containers ...
//   EXPECT_EQ(engine->Containers().size(), 1u);
//
// Its JSON answers end with a newline, as an engine's encoder writes them.
// Routes installed after Install win over these, as with any route.
// Several tasks may use one engine at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/engineserver/server.h"

namespace testing::engineserver {

// Where published ports listen (list answers say "0.0.0.0" and "::").
inline constexpr char kPublishIP[] = "127.0.0.2";

struct FakeContainer {
  std::string id;  // 64 hex digits
  std::string name;
  std::string image;
  std::map<std::string, std::string> labels;
  std::string state = "created";  // "created", "running", "exited"
  int64_t created = 0;            // Unix seconds; 0: the time of the create
  std::string create_body;        // the body of its create call, as received
  // HostConfig.PortBindings of the create call: "80/tcp" to host ports
  // ("" lets the engine pick). While running, each TCP one is published on
  // kPublishIP by a service that greets with "hello from <name>\n" and then
  // echoes; published holds the host ports in use.
  std::map<std::string, std::vector<std::string>> port_bindings;
  std::map<std::string, std::vector<int>> published;
};

class Engine {
 public:
  [[nodiscard]] static std::shared_ptr<Engine> Install(Server& srv);

  // Adds a container as if created (and started, for state "running").
  std::string AddContainer(FakeContainer c);
  std::vector<FakeContainer> Containers() const;
  // The event streams open now that send every event from here on. A
  // request to "/events" is recorded when it comes, a moment before its
  // stream starts to follow: wait for this before making the event.
  int EventStreams() const;
  // Pulls of image (the "fromImage" value) are answered with status and the
  // engine's error body.
  void FailPull(std::string image, int status);
  // The body of GET /info (an engine-like default until set).
  void SetInfo(std::string json);
  // Events as some engines send them: a removal is "remove", and an event
  // filter, matched against names of the engine's own, lets neither a
  // death nor a removal through.
  void UseOwnEventNames();
  // Removals of the container fail with 500 "removal failed".
  void FailRemove(std::string id);
  // Bytes of every image load so far.
  int64_t LoadedBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing::engineserver
