// Running a process in a container: create an exec, start it (detached or
// on an upgraded connection) and inspect it.
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/exec.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/json_answer.h"
#include "engine/client/request_body.h"

namespace engine::client {

namespace common = api::types::common;
namespace container = api::types::container;
namespace versions = api::types::versions;

namespace {

// An exec id goes into the path as it is, but an empty one would make
// "/exec//start" and path cleaning would send that to "/exec/start", and a
// "." or ".." segment would reach another route: both are refused.
base::Result<std::string> checkExecID(std::string_view execID) {
  auto checked = trimID("exec", execID);
  if (!checked) return checked.error();
  return std::string(execID);
}

// The start options the engine at version reads: no console size before
// 1.42. A copy, so the caller's record stays as it was.
container::ExecStartOptions startOptionsFor(const std::string& version, const container::ExecStartOptions& config) {
  container::ExecStartOptions out = config;
  if (versions::LessThan(version, "1.42")) out.ConsoleSize.reset();
  return out;
}

}  // namespace

std::pair<common::IDResponse, base::Error> Client::ContainerExecCreate(const base::Context& ctx,
                                                                      std::string_view containerID,
                                                                      const container::ExecOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return {common::IDResponse{}, id.error()};
  // What is sent depends on the version, so settle it first.
  if (auto err = checkVersion(ctx)) return {common::IDResponse{}, err};
  if (options.Env && !options.Env->empty()) {
    if (auto err = NewVersionError(ctx, "1.25", "env")) return {common::IDResponse{}, err};
  }
  container::ExecOptions body = options;
  if (versions::LessThan(ClientVersion(), "1.42")) body.ConsoleSize.reset();
  return decodeJSONAnswer<common::IDResponse>(post(ctx, "/containers/" + *id + "/exec", {}, body));
}

base::Error Client::ContainerExecStart(const base::Context& ctx, std::string_view execID,
                                       const container::ExecStartOptions& config) {
  auto id = checkExecID(execID);
  if (!id) return id.error();
  ServerResponse r = post(ctx, "/exec/" + *id + "/start", {}, startOptionsFor(ClientVersion(), config));
  ensureReaderClosed(r.resp);
  return r.err;
}

base::Result<HijackedResponse> Client::ContainerExecAttach(const base::Context& ctx, std::string_view execID,
                                                           const container::ExecStartOptions& config) {
  auto id = checkExecID(execID);
  if (!id) return id.error();
  auto data = encodeData(startOptionsFor(ClientVersion(), config));
  if (!data) return data.error();
  base::http::Header headers;
  headers.Set("Content-Type", "application/json");
  return postHijacked(ctx, "/exec/" + *id + "/start", {}, base::http::StringBody(std::move(**data)), headers);
}

std::pair<container::ExecInspect, base::Error> Client::ContainerExecInspect(const base::Context& ctx,
                                                                           std::string_view execID) {
  auto id = checkExecID(execID);
  if (!id) return {container::ExecInspect{}, id.error()};
  return decodeJSONAnswer<container::ExecInspect>(get(ctx, "/exec/" + *id + "/json", {}));
}

}  // namespace engine::client
