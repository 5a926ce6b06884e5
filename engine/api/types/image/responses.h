// The answers of the image operations other than list and inspect: what a
// removal or prune deleted, an image's history, search results, and the
// streams of load and build.
//
//   auto [deleted, err] = cli->ImageRemove(ctx, "nginx", {.PruneChildren = true});
//   for (const auto& d : deleted) show(d.Untagged.empty() ? d.Deleted : d.Untagged);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/json/record.h"

namespace engine::api::types::image {

// One image or tag a removal took away; each key is left out when empty.
struct DeleteResponse {
  std::string Deleted;
  std::string Untagged;

  friend bool operator==(const DeleteResponse&, const DeleteResponse&) = default;
};
QV_JSON_RECORD(DeleteResponse, QV_FIELD(Deleted, OmitEmpty), QV_FIELD(Untagged, OmitEmpty));

struct PruneReport {
  std::vector<DeleteResponse> ImagesDeleted;
  uint64_t SpaceReclaimed = 0;

  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};
QV_JSON_RECORD(PruneReport, QV_FIELD(ImagesDeleted), QV_FIELD(SpaceReclaimed));

// One layer of an image's history, newest first.
struct HistoryResponseItem {
  std::string Comment;
  int64_t Created = 0;  // Unix seconds
  std::string CreatedBy;
  std::string ID;  // JSON "Id"
  int64_t Size = 0;
  std::vector<std::string> Tags;

  friend bool operator==(const HistoryResponseItem&, const HistoryResponseItem&) = default;
};
QV_JSON_RECORD(HistoryResponseItem, QV_FIELD(Comment), QV_FIELD(Created), QV_FIELD(CreatedBy), QV_FIELD(ID, "Id"),
               QV_FIELD(Size), QV_FIELD(Tags));

// One repository a registry search found.
struct SearchResult {
  int StarCount = 0;
  bool IsOfficial = false;
  std::string Name;
  bool IsAutomated = false;
  std::string Description;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
QV_JSON_RECORD(SearchResult, QV_FIELD(StarCount, "star_count"), QV_FIELD(IsOfficial, "is_official"),
               QV_FIELD(Name, "name"), QV_FIELD(IsAutomated, "is_automated"),
               QV_FIELD(Description, "description"));

// The answer of a load: its stream, which the caller reads and closes, and
// whether it is a JSON progress stream (Content-Type exactly
// "application/json") rather than plain text.
struct LoadResponse {
  base::http::BodyPtr Body;
  bool JSON = false;
};

}  // namespace engine::api::types::image
