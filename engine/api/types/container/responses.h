// The small answers of the container operations: update, wait, prune, top
// and the stat of a path in a container.
//
//   container::WaitResponse w;   // w.StatusCode, w.Error->Message
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace engine::api::types::container {

struct UpdateResponse {
  std::optional<std::vector<std::string>> Warnings;

  friend bool operator==(const UpdateResponse&, const UpdateResponse&) = default;
};
QV_JSON_RECORD(UpdateResponse, QV_FIELD(Warnings, "Warnings", EmptyNotNull));

// Why waiting for a container failed.
struct WaitExitError {
  std::string Message;

  friend bool operator==(const WaitExitError&, const WaitExitError&) = default;
};
QV_JSON_RECORD(WaitExitError, QV_FIELD(Message, "Message", OmitEmpty));

struct WaitResponse {
  std::optional<WaitExitError> Error;
  int64_t StatusCode = 0;

  friend bool operator==(const WaitResponse&, const WaitResponse&) = default;
};
QV_JSON_RECORD(WaitResponse, QV_FIELD(Error, "Error", OmitEmpty), QV_FIELD(StatusCode, "StatusCode"));

struct PruneReport {
  std::optional<std::vector<std::string>> ContainersDeleted;
  uint64_t SpaceReclaimed = 0;

  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};
QV_JSON_RECORD(PruneReport, QV_FIELD(ContainersDeleted, EmptyNotNull), QV_FIELD(SpaceReclaimed));

// The processes of a container: one row per process, one column per title.
struct TopResponse {
  std::optional<std::vector<std::vector<std::string>>> Processes;
  std::optional<std::vector<std::string>> Titles;

  friend bool operator==(const TopResponse&, const TopResponse&) = default;
};
QV_JSON_RECORD(TopResponse, QV_FIELD(Processes, "Processes", EmptyNotNull), QV_FIELD(Titles, "Titles", EmptyNotNull));

// The stat of a path in a container, carried in an answer header.
struct PathStat {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;  // file mode bits
  std::string Mtime;  // RFC 3339 text as the engine wrote it
  std::string LinkTarget;

  friend bool operator==(const PathStat&, const PathStat&) = default;
};
QV_JSON_RECORD(PathStat, QV_FIELD(Name, "name"), QV_FIELD(Size, "size"), QV_FIELD(Mode, "mode"),
               QV_FIELD(Mtime, "mtime"), QV_FIELD(LinkTarget, "linkTarget"));

}  // namespace engine::api::types::container
