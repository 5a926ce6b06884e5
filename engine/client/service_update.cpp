// Updating a service (or rolling it back), with its image prepared as for
// creating one.
#include "engine/api/types/drove/service.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"
#include "engine/client/service_definition.h"

namespace engine::client {

namespace drove = api::types::drove;

std::pair<drove::ServiceUpdateResponse, base::Error> Client::ServiceUpdate(const base::Context& ctx,
                                                                           std::string_view serviceID,
                                                                           const drove::Version& version,
                                                                           const drove::ServiceSpec& service,
                                                                           const drove::ServiceUpdateOptions& options) {
  // The ID is checked first, so a blank one fails without touching the engine or the spec.
  auto id = trimID("service", serviceID);
  if (!id) return {drove::ServiceUpdateResponse{}, id.error()};
  // Has to come before ClientVersion() is read for the headers further down. An error here ends
  // the call before anything is posted.
  if (auto err = checkVersion(ctx)) return {drove::ServiceUpdateResponse{}, err};

  base::url::Values query;
  if (!options.RegistryAuthFrom.empty()) query.Set("registryAuthFrom", options.RegistryAuthFrom);
  if (!options.Rollback.empty()) query.Set("rollback", options.Rollback);
  query.Set("version", version.String());

  // Tagging and the lookup change the template, so they work on a copy and the caller's spec stays
  // as it was.
  drove::ServiceSpec spec = service;
  if (auto err = validateServiceSpec(spec)) return {drove::ServiceUpdateResponse{}, err};
  tagServiceImage(spec.TaskTemplate);
  std::string warning;
  // Runs after tagging, so that "web" is asked for as "web:latest". A failed lookup gives a
  // warning and does not stop the update.
  if (options.QueryRegistry) warning = resolveServiceImage(*this, ctx, spec.TaskTemplate, options.EncodedRegistryAuth);

  ServerResponse r = post(ctx, "/services/" + *id + "/update", query, spec,
                          serviceHeaders(ClientVersion(), options.EncodedRegistryAuth));
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {drove::ServiceUpdateResponse{}, r.err};
  }
  auto [response, err] = decodeJSONAnswer<drove::ServiceUpdateResponse>(std::move(r));
  // Added whether or not decoding succeeded, and after the engine's own warnings, so that the
  // caller gets it even next to an error.
  if (!warning.empty()) response.Warnings.push_back(std::move(warning));
  return {std::move(response), std::move(err)};
}

}  // namespace engine::client
