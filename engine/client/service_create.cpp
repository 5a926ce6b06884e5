// Creating a service, with its image tagged and (when asked) pinned to the
// digest its registry reports, so that every node runs the same image.
#include "engine/api/types/drove/service.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"
#include "engine/client/service_definition.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<drove::ServiceCreateResponse, base::Error> Client::ServiceCreate(const base::Context& ctx,
                                                                           const drove::ServiceSpec& service,
                                                                           const drove::ServiceCreateOptions& options) {
  // What is sent depends on the version, so settle it first.
  if (auto err = checkVersion(ctx)) return {drove::ServiceCreateResponse{}, err};

  // The caller's spec stays as it was; the preparation works on a copy.
  drove::ServiceSpec spec = service;
  drove::TaskSpec& task = spec.TaskTemplate;
  if (!task.ContainerSpec && (task.Runtime.empty() || task.Runtime == "container")) task.ContainerSpec.emplace();
  if (auto err = validateServiceSpec(spec)) return {drove::ServiceCreateResponse{}, err};
  const std::string version = ClientVersion();
  if (api::types::versions::LessThan(version, "1.30")) {
    if (auto err = validateServiceAPIVersion(spec, version)) return {drove::ServiceCreateResponse{}, err};
  }

  tagServiceImage(task);
  std::string warning;
  if (options.QueryRegistry) warning = resolveServiceImage(*this, ctx, task, options.EncodedRegistryAuth);

  ServerResponse r = post(ctx, "/services/create", {}, spec, serviceHeaders(version, options.EncodedRegistryAuth));
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {drove::ServiceCreateResponse{}, r.err};
  }
  auto [response, err] = decodeJSONAnswer<drove::ServiceCreateResponse>(std::move(r));
  if (!warning.empty()) response.Warnings.push_back(std::move(warning));
  return {std::move(response), std::move(err)};
}

}  // namespace engine::client
