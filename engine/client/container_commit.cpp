// Making an image of a container's current state.
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace common = api::types::common;
namespace container = api::types::container;

// Everything that can be refused locally, a blank container ID or a bad reference, is refused
// before the POST, with an empty response beside the error.
std::pair<common::IDResponse, base::Error> Client::ContainerCommit(const base::Context& ctx,
                                                                  std::string_view containerID,
                                                                  const container::CommitOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return {common::IDResponse{}, id.error()};

  std::string repository, tag;
  // Without a reference both strings stay empty and are still sent as "repo" and "tag".
  if (!options.Reference.empty()) {
    auto ref = registry::ParseNormalizedNamed(options.Reference);
    if (!ref) return {common::IDResponse{}, ref.error()};
    // A digest names content that already exists; a commit makes new
    // content, so it can only be given a tag.
    if (ref->IsDigested()) return {common::IDResponse{}, base::New("refusing to create a tag with a digest reference")};
    // Adds the default tag when the reference has none: "myimage" becomes repository
    // "velkor.io/library/myimage" with tag "latest", while "team/app:1.2" keeps its "1.2".
    registry::Reference tagged = registry::TagNameOnly(*ref);
    repository = tagged.Name();
    tag = tagged.Tag();
  }

  base::url::Values query;
  query.Set("container", *id);
  query.Set("repo", repository);
  query.Set("tag", tag);
  query.Set("comment", options.Comment);
  query.Set("author", options.Author);
  // Add keeps one "changes" entry for each instruction, in order; Set would leave only the last
  // one.
  for (const auto& change : options.Changes) query.Add("changes", change);
  // Sent only to turn pausing off. Options left at their defaults have Pause false, so they do
  // send "pause=0".
  if (!options.Pause) query.Set("pause", "0");

  return decodeJSONAnswer<common::IDResponse>(post(ctx, "/commit", query, options.Config));
}

}  // namespace engine::client
