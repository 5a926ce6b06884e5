// Container checkpoints: the options of creating, deleting and listing
// them, and one checkpoint as listed.
//
//   cli->CheckpointCreate(ctx, "web", {.CheckpointID = "before-upgrade", .Exit = true});
//   auto [list, err] = cli->CheckpointList(ctx, "web", {});
#pragma once

#include <string>

#include "base/json/record.h"

namespace engine::api::types::checkpoint {

// The body of a checkpoint creation.
struct CreateOptions {
  std::string CheckpointID;
  std::string CheckpointDir;  // empty: the engine's default folder
  bool Exit = false;          // stop the container once checkpointed

  friend bool operator==(const CreateOptions&, const CreateOptions&) = default;
};
QV_JSON_RECORD(CreateOptions, QV_FIELD(CheckpointID), QV_FIELD(CheckpointDir), QV_FIELD(Exit));

// Which checkpoint to delete (sent in the path and query).
struct DeleteOptions {
  std::string CheckpointID;
  std::string CheckpointDir;

  friend bool operator==(const DeleteOptions&, const DeleteOptions&) = default;
};

// Where to look for checkpoints (sent in the query).
struct ListOptions {
  std::string CheckpointDir;

  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

// One checkpoint of a container.
struct Summary {
  std::string Name;

  friend bool operator==(const Summary&, const Summary&) = default;
};
QV_JSON_RECORD(Summary, QV_FIELD(Name));

}  // namespace engine::api::types::checkpoint
