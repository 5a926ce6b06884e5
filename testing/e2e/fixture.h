// The steps the suite's fixtures share, each failing the test as an
// assertion does: call them under ASSERT_NO_FATAL_FAILURE so that a set-up
// that failed stops there.
//
//   ASSERT_NO_FATAL_FAILURE(StartPeers("/tmp/qv_e2e.", dir.path(), peers));
//   program = std::make_unique<Program>(dir.path(), *peers);
//   ASSERT_NO_FATAL_FAILURE(StartPodman(dir.path(), engine, *program));
//   ...
//   QuitProgram(program);  // in TearDown
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/cloud/agent_peers.h"
#include "testing/e2e/podman.h"
#include "testing/e2e/process.h"
#include "testing/e2e/program.h"

namespace testing::e2e {

// Sweeps what killed runs left under prefix, marks dir as this process's
// and starts the stand-in cloud's peers.
inline void StartPeers(const std::string& prefix, const std::string& dir,
                       std::unique_ptr<::testing::cloud::AgentPeers>& peers) {
  SweepStale(prefix);
  MarkOwner(dir);
  auto p = ::testing::cloud::AgentPeers::Start();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  peers = std::move(*p);
}

// podman's engine service in dir.
inline void StartPodman(const std::string& dir, std::unique_ptr<Podman>& engine, int idle_seconds = 0) {
  auto e = Podman::Start(dir, idle_seconds);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  engine = std::move(*e);
}

// The same, as the program's current engine context.
inline void StartPodman(const std::string& dir, std::unique_ptr<Podman>& engine, Program& program,
                        int idle_seconds = 0) {
  ASSERT_NO_FATAL_FAILURE(StartPodman(dir, engine, idle_seconds));
  program.AddEngineContext("podman", engine->Host(), true);
}

// A program that serves quits, and must exit cleanly; then it is dropped.
inline void QuitProgram(std::unique_ptr<Program>& program) {
  if (program && !program->Endpoint().empty()) {
    auto err = program->Quit();
    EXPECT_FALSE(err) << err.Message();
  }
  program.reset();
}

}  // namespace testing::e2e
