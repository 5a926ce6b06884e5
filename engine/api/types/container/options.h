// Options of the container operations of the engine client. They shape the
// request's query; none is sent as JSON itself.
//
//   container::ListOptions opts;
//   opts.All = true;
//   opts.Filters.Add("label", "app=web");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "engine/api/types/container/config.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::container {

struct ListOptions {
  bool Size = false;
  bool All = false;
  bool Latest = false;  // not sent
  std::string Since;
  std::string Before;
  int64_t Limit = 0;
  filters::Args Filters;
};

struct LogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  std::string Since;  // a timestamp or a duration back from now ("10m")
  std::string Until;
  bool Timestamps = false;
  bool Follow = false;
  std::string Tail;  // "all" or a line count
  bool Details = false;
};

struct RemoveOptions {
  bool RemoveVolumes = false;
  bool RemoveLinks = false;
  bool Force = false;
};

struct StartOptions {
  std::string CheckpointID;
  std::string CheckpointDir;
};

struct StopOptions {
  std::string Signal;  // e.g. "SIGTERM"; sent from API 1.42 on
  // Seconds to wait before killing; absent leaves it to the engine.
  std::optional<int64_t> Timeout;
};

struct AttachOptions {
  bool Stream = false;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  std::string DetachKeys;
  bool Logs = false;
};

struct CommitOptions {
  std::string Reference;
  std::string Comment;
  std::string Author;
  std::vector<std::string> Changes;  // build-file instructions, e.g. "ENV A=1"
  bool Pause = false;
  std::optional<container::Config> Config;
};

struct ResizeOptions {
  uint64_t Height = 0;
  uint64_t Width = 0;
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;
  bool CopyUIDGID = false;
};

// The statistics stream of a container; the caller reads and closes Body.
struct StatsResponseReader {
  std::unique_ptr<base::ReadCloser> Body;
  std::string OSType;
};

}  // namespace engine::api::types::container
