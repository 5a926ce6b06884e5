// The engine API client: the one object through which the system talks to
// an engine (a local socket, a VM, a worker behind a tunnel). One client per
// engine address, shared by every task that talks to it; built from options
// applied in order over the defaults:
//
//   auto cli = client::NewClientWithOpts({client::WithHost("tcp://127.0.0.1:2375"),
//                                         client::WithAPIVersionNegotiation()});
//   if (!cli) return cli.error();
//   auto [ping, err] = (*cli)->Ping(ctx);
//
// The client returns errors and never logs. The request steps (path,
// headers, body, status check, error kinds) live here for the engine
// operations, which are methods of Client defined beside their families.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/net/stream.h"
#include "base/result.h"
#include "base/url/url.h"
#include "engine/api/types/events/events.h"
#include "engine/client/errors.h"
#include "engine/client/hijack.h"
#include "engine/client/image_options.h"
#include "engine/client/ping.h"
#include "engine/client/platform.h"

// Records of the network, volume and system operations; callers include
// their headers (engine/api/types/network/create.h, volume/volume.h,
// system/info.h, ...).
namespace engine::api::types {
namespace filters {
class Args;
}
namespace drove {
struct Version;
}
namespace network {
struct CreateOptions;
struct CreateResponse;
struct EndpointSettings;
struct Inspect;
struct InspectOptions;
struct ListOptions;
struct PruneReport;
}  // namespace network
namespace volume {
struct CreateOptions;
struct ListOptions;
struct ListResponse;
struct PruneReport;
struct UpdateOptions;
struct Volume;
}  // namespace volume
namespace registry {
struct AuthConfig;
struct AuthenticateOKBody;
struct DistributionInspect;
}  // namespace registry
namespace system {
struct DiskUsage;
struct DiskUsageOptions;
struct Info;
struct Version;
}  // namespace system
namespace build {
struct CachePruneOptions;
struct CachePruneReport;
}  // namespace build
namespace checkpoint {
struct CreateOptions;
struct DeleteOptions;
struct ListOptions;
struct Summary;
}  // namespace checkpoint
}  // namespace engine::api::types

// Records of the container operations; callers include their headers
// (engine/api/types/container/config.h, container.h, options.h, ...).
namespace engine::api::types {
namespace common {
struct IDResponse;
}
namespace network {
struct NetworkingConfig;
}
namespace container {
struct AttachOptions;
struct CommitOptions;
struct Config;
struct CopyToContainerOptions;
struct CreateResponse;
struct ExecInspect;
struct ExecOptions;
struct ExecStartOptions;
struct FilesystemChange;
struct HostConfig;
struct InspectResponse;
struct ListOptions;
struct LogsOptions;
struct PathStat;
struct PruneReport;
struct RemoveOptions;
struct ResizeOptions;
struct StartOptions;
struct StatsResponseReader;
struct StopOptions;
struct Summary;
struct TopResponse;
struct UpdateConfig;
struct UpdateResponse;
struct WaitResponse;
}  // namespace container
}  // namespace engine::api::types

// Records of the clustering and plugin operations; callers include their
// headers (engine/api/types/drove/service.h, node.h, task.h, secret.h,
// config.h, drove.h, engine/api/types/plugin.h).
namespace engine::api::types {
struct Plugin;
struct PluginCreateOptions;
struct PluginDisableOptions;
struct PluginEnableOptions;
struct PluginInstallOptions;
struct PluginRemoveOptions;
using PluginsListResponse = std::vector<Plugin>;
namespace drove {
struct Config;
struct ConfigCreateResponse;
struct ConfigListOptions;
struct ConfigSpec;
struct Drove;
struct InitRequest;
struct JoinRequest;
struct Node;
struct NodeListOptions;
struct NodeRemoveOptions;
struct NodeSpec;
struct Secret;
struct SecretCreateResponse;
struct SecretListOptions;
struct SecretSpec;
struct Service;
struct ServiceCreateOptions;
struct ServiceCreateResponse;
struct ServiceInspectOptions;
struct ServiceListOptions;
struct ServiceSpec;
struct ServiceUpdateOptions;
struct ServiceUpdateResponse;
struct Spec;
struct Task;
struct TaskListOptions;
struct UnlockKeyResponse;
struct UnlockRequest;
struct UpdateFlags;
struct Version;
}  // namespace drove
}  // namespace engine::api::types

// Records of the image operations; callers include their headers
// (engine/api/types/image/summary.h, inspect.h, responses.h, build.h).
namespace engine::api::types::image {
struct DeleteResponse;
struct HistoryResponseItem;
struct ImageBuildOptions;
struct ImageBuildResponse;
struct InspectResponse;
struct LoadResponse;
struct PruneReport;
struct SearchResult;
struct Summary;
}  // namespace engine::api::types::image

namespace engine::client {

// The engine address of a client built without WithHost.
inline constexpr char DefaultVelkorHost[] = "unix:///var/run/velkor.sock";
// The API version a new client speaks.
inline constexpr char DefaultAPIVersion[] = "1.51";
// The engine's version when its ping answer names none.
inline constexpr char fallbackAPIVersion[] = "1.24";

class Client;

// A construction option: edits the client being built; an error ends the
// construction.
using Opt = std::function<base::Error(Client&)>;

// A raw connection to the engine, as Client::Dialer gives it.
using DialContextFunc = std::function<base::Result<base::net::StreamPtr>(const base::Context& ctx)>;

// An answer and the error that goes with it; both may be set at once (an
// error status comes with its answer). Whoever gets a non-null resp closes
// it (ensureReaderClosed) on every path.
struct [[nodiscard]] ServerResponse {
  base::http::ResponsePtr resp;
  base::Error err;
};

// "unexpected redirect in response": a redirect of a request other than GET.
const base::Error& ErrRedirect();

// The HTTP client's redirect policy: a redirect of a GET is handed to the
// caller as the answer itself (and passes the status check); any other
// method fails with ErrRedirect().
base::Error CheckRedirect(base::http::Request& req, const std::vector<base::http::RequestPtr>& via);

// Builds a client: the defaults (DefaultVelkorHost, DefaultAPIVersion, a
// transport for the unix socket), then opts in order. Fails with the first
// failing option's error; later options are not applied.
[[nodiscard]] base::Result<std::shared_ptr<Client>> NewClientWithOpts(const std::vector<Opt>& opts = {});

// The options; each fails only as its comment says.
// Parses host (ParseHostURL) and points the transport at it. Fails with the
// parse error, the transport set-up error, or "cannot apply host to
// transport: <type>" when the HTTP client's transport is not a
// base::http::Transport.
Opt WithHost(std::string host);
// Fixes the API version ("v1.44" and "1.44" alike); negotiation never runs
// then. An empty version (or a lone "v") changes nothing.
Opt WithVersion(std::string version);
// The HTTP client's time-out for a whole exchange (0: none).
Opt WithTimeout(base::Duration timeout);
// Headers sent with every request (replacing any given before).
Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
// Replaces the HTTP client; a null one is ignored.
Opt WithHTTPClient(std::shared_ptr<base::http::Client> client);
// Every connection is opened with dial, given the client's protocol and
// address ("unix" and a path, "tcp" and host:port). Fails with "cannot apply
// dialer to transport: <type>" when the transport is not a
// base::http::Transport.
Opt WithDialContext(base::net::Dialer dial);
// Settles the API version with the engine on the first request.
Opt WithAPIVersionNegotiation();

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- construction and transport ---

  // The engine address as given ("unix:///var/run/velkor.sock").
  const std::string& DaemonHost() const { return host; }
  // The API version in use at this moment.
  std::string ClientVersion() const;
  // A copy of the HTTP client (same transport, redirect policy and
  // time-out); changing the copy does not change this client.
  base::http::Client HTTPClient() const;
  // Drops idle connections; the client stays usable. Always succeeds.
  base::Error Close();
  // A function that opens a raw connection to the engine: the transport's
  // own dial function when it has one and no TLS, else a direct dial of the
  // socket or TCP address (with a TLS handshake when the transport has TLS
  // settings). Named pipes fail with "address family not supported".
  DialContextFunc Dialer() const;

  // --- version negotiation and ping ---

  // Pings the engine (HEAD /_ping, then GET when HEAD fails other than by
  // not connecting or gets a status other than 200 or 500). Both results
  // may be set: an error status gives the headers read and the status
  // check's error. A connection failure gives an empty Ping.
  [[nodiscard]] std::pair<client::Ping, base::Error> Ping(const base::Context& ctx);
  // Pings and settles the version now, unless it is fixed; a failed ping
  // changes nothing.
  void NegotiateAPIVersion(const base::Context& ctx);
  // Settles the version from a ping the caller already has, unless fixed.
  void NegotiateAPIVersionPing(const client::Ping& ping);
  // Fails with `"<feature>" requires API version <required>, but the Velkor
  // daemon API version is <version>` when the version in use is lower than
  // required, or with the ping's error when automatic negotiation fails.
  [[nodiscard]] base::Error NewVersionError(const base::Context& ctx, std::string_view versionRequired,
                                            std::string_view feature);

  // --- event stream ---

  // Follows the engine's event stream on a task of its own. Returns once
  // the engine has answered (or the request failed). The message channel
  // is unbuffered and never closed; the error channel gets exactly one
  // error (a request failure, "EOF" at the end of the stream, a decoding
  // error, or the context's error) and is then closed.
  [[nodiscard]] std::pair<base::Chan<api::types::events::Message>, base::Chan<base::Error>> Events(
      const base::Context& ctx, const api::types::events::ListOptions& options);

  // --- network operations ---
  // Identifiers are trimmed; an empty one fails before anything is sent
  // with "invalid network name or ID: value is empty" (or container,
  // volume), of the invalid-argument kind. A decoded answer comes with the
  // decoder's error (both may be set); a failed request gives an empty
  // answer and the request's error, of the kind of its status.

  // Creates the network name (sent as given). Negotiates the version first
  // and fails with the ping's error; below API 1.44 asks the engine to
  // refuse a duplicate name.
  [[nodiscard]] std::pair<api::types::network::CreateResponse, base::Error> NetworkCreate(
      const base::Context& ctx, std::string_view name, const api::types::network::CreateOptions& options);
  // Connects containerID to networkID, with its endpoint settings when
  // config is not null.
  [[nodiscard]] base::Error NetworkConnect(const base::Context& ctx, std::string_view networkID,
                                           std::string_view containerID,
                                           const api::types::network::EndpointSettings* config);
  [[nodiscard]] base::Error NetworkDisconnect(const base::Context& ctx, std::string_view networkID,
                                              std::string_view containerID, bool force);
  // The network and the answer's bytes, which come back even when they do
  // not decode (a failed read gives neither).
  [[nodiscard]] std::tuple<api::types::network::Inspect, std::string, base::Error> NetworkInspectWithRaw(
      const base::Context& ctx, std::string_view networkID, const api::types::network::InspectOptions& options);
  [[nodiscard]] std::pair<api::types::network::Inspect, base::Error> NetworkInspect(
      const base::Context& ctx, std::string_view networkID, const api::types::network::InspectOptions& options);
  // Filters go in the form of the version held when the call starts.
  [[nodiscard]] std::pair<std::vector<api::types::network::Inspect>, base::Error> NetworkList(
      const base::Context& ctx, const api::types::network::ListOptions& options);
  // Needs API 1.25 ("network prune"). An answer that does not decode gives
  // an empty report and "Error retrieving network prune report: <cause>".
  [[nodiscard]] std::pair<api::types::network::PruneReport, base::Error> NetworksPrune(
      const base::Context& ctx, const api::types::filters::Args& pruneFilters);
  [[nodiscard]] base::Error NetworkRemove(const base::Context& ctx, std::string_view networkID);

  // --- volume operations --- (conventions as for networks)

  [[nodiscard]] std::pair<api::types::volume::Volume, base::Error> VolumeCreate(
      const base::Context& ctx, const api::types::volume::CreateOptions& options);
  // The volume and the answer's bytes, as NetworkInspectWithRaw.
  [[nodiscard]] std::tuple<api::types::volume::Volume, std::string, base::Error> VolumeInspectWithRaw(
      const base::Context& ctx, std::string_view volumeID);
  [[nodiscard]] std::pair<api::types::volume::Volume, base::Error> VolumeInspect(const base::Context& ctx,
                                                                                std::string_view volumeID);
  // Filters go in the form of the version held when the call starts.
  [[nodiscard]] std::pair<api::types::volume::ListResponse, base::Error> VolumeList(
      const base::Context& ctx, const api::types::volume::ListOptions& options);
  // Needs API 1.25 ("volume prune"). An answer that does not decode gives
  // an empty report and "Error retrieving volume prune report: <cause>".
  [[nodiscard]] std::pair<api::types::volume::PruneReport, base::Error> VolumesPrune(
      const base::Context& ctx, const api::types::filters::Args& pruneFilters);
  // With force, negotiates first (failing with the ping's error) and asks
  // for a forced removal only from API 1.25 on.
  [[nodiscard]] base::Error VolumeRemove(const base::Context& ctx, std::string_view volumeID, bool force);
  // Updates a cluster volume last seen at version. Needs API 1.42 ("volume
  // update").
  [[nodiscard]] base::Error VolumeUpdate(const base::Context& ctx, std::string_view volumeID,
                                         const api::types::drove::Version& version,
                                         const api::types::volume::UpdateOptions& options);

  // --- system, login, build-cache, checkpoint and disk-usage operations ---
  // (conventions as for networks)

  // The engine's system information. An answer that does not decode gives
  // what was read and "Error reading remote info: <cause>".
  [[nodiscard]] std::pair<api::types::system::Info, base::Error> Info(const base::Context& ctx);
  // The engine's version and its components.
  [[nodiscard]] std::pair<api::types::system::Version, base::Error> ServerVersion(const base::Context& ctx);
  // Checks the credentials with the registry they name, through the engine.
  [[nodiscard]] std::pair<api::types::registry::AuthenticateOKBody, base::Error> RegistryLogin(
      const base::Context& ctx, const api::types::registry::AuthConfig& auth);
  // The space used by images, containers, volumes and the build cache (all
  // of them when options.Types is empty). An answer that does not decode
  // gives an empty answer and "Error retrieving disk usage: <cause>".
  [[nodiscard]] std::pair<api::types::system::DiskUsage, base::Error> DiskUsage(
      const base::Context& ctx, const api::types::system::DiskUsageOptions& options);
  // The registry's manifest descriptor and platforms of image, asked with
  // encodedRegistryAuth (sent only when not empty). An empty reference fails
  // with "Error: No such distribution: " (not found); needs API 1.30
  // ("distribution inspect").
  [[nodiscard]] std::pair<api::types::registry::DistributionInspect, base::Error> DistributionInspect(
      const base::Context& ctx, std::string_view image, std::string_view encodedRegistryAuth);
  // Cancels the build with the given build id.
  [[nodiscard]] base::Error BuildCancel(const base::Context& ctx, std::string_view id);
  // Needs API 1.31 ("build prune"). Fails with "prune could not marshal
  // filters option: <cause>", or with "error retrieving disk usage: <cause>"
  // when the answer does not decode.
  [[nodiscard]] std::pair<api::types::build::CachePruneReport, base::Error> BuildCachePrune(
      const base::Context& ctx, const api::types::build::CachePruneOptions& options);
  [[nodiscard]] base::Error CheckpointCreate(const base::Context& ctx, std::string_view container,
                                             const api::types::checkpoint::CreateOptions& options);
  [[nodiscard]] base::Error CheckpointDelete(const base::Context& ctx, std::string_view container,
                                             const api::types::checkpoint::DeleteOptions& options);
  // The container's checkpoints; the container is sent as given.
  [[nodiscard]] std::pair<std::vector<api::types::checkpoint::Summary>, base::Error> CheckpointList(
      const base::Context& ctx, std::string_view container, const api::types::checkpoint::ListOptions& options);

  // --- container operations ---
  // A container is named by id or name, trimmed of surrounding white space;
  // an empty one fails with "invalid container name or ID: value is empty"
  // (an exec id: "invalid exec name or ID: ..."), of the invalid-argument
  // kind, before anything is sent. A version gate fails with
  // NewVersionError's text before anything is sent. A decoded answer comes
  // with the decoder's error (both may be set); a failed request gives an
  // empty answer and the request's error, of the kind of its status
  // (IsNotFound for a missing container, IsConflict for a name in use). A
  // returned stream belongs to the caller, who closes it. The caller's
  // records are never changed: version clean-ups work on copies.

  // Creates a container; config, hostConfig, networkingConfig and platform
  // may be null, containerName empty. Negotiates first (failing with the
  // ping's error). Gates: a stop time-out needs 1.25 ("stop timeout"), a
  // platform 1.41 ("specify container image platform"), a health-check
  // start interval 1.44 ("specify health-check start interval") and a
  // per-network MAC address 1.44 ("specify mac-address per network"). Bind
  // options an engine before 1.44 cannot honour fail with
  // "bind-recursive=readonly requires API v1.44 or later" or (before 1.40)
  // "bind-recursive=disabled requires API v1.40 or later".
  [[nodiscard]] std::pair<api::types::container::CreateResponse, base::Error> ContainerCreate(
      const base::Context& ctx, const api::types::container::Config* config,
      const api::types::container::HostConfig* hostConfig,
      const api::types::network::NetworkingConfig* networkingConfig, const Platform* platform,
      std::string_view containerName);
  [[nodiscard]] base::Error ContainerStart(const base::Context& ctx, std::string_view containerID,
                                           const api::types::container::StartOptions& options);
  // A signal negotiates first (failing with the ping's error) and is sent
  // only from API 1.42 on; older engines stop with their own signal.
  [[nodiscard]] base::Error ContainerStop(const base::Context& ctx, std::string_view containerID,
                                          const api::types::container::StopOptions& options);
  // As ContainerStop.
  [[nodiscard]] base::Error ContainerRestart(const base::Context& ctx, std::string_view containerID,
                                             const api::types::container::StopOptions& options);
  // An empty signal leaves the choice to the engine.
  [[nodiscard]] base::Error ContainerKill(const base::Context& ctx, std::string_view containerID,
                                          std::string_view signal);
  [[nodiscard]] base::Error ContainerPause(const base::Context& ctx, std::string_view containerID);
  [[nodiscard]] base::Error ContainerUnpause(const base::Context& ctx, std::string_view containerID);
  [[nodiscard]] base::Error ContainerRemove(const base::Context& ctx, std::string_view containerID,
                                            const api::types::container::RemoveOptions& options);
  // The new name is sent as given, also when empty.
  [[nodiscard]] base::Error ContainerRename(const base::Context& ctx, std::string_view containerID,
                                            std::string_view newContainerName);
  [[nodiscard]] std::pair<api::types::container::UpdateResponse, base::Error> ContainerUpdate(
      const base::Context& ctx, std::string_view containerID, const api::types::container::UpdateConfig& updateConfig);
  // Waits, on a task of its own, until the container meets condition
  // (empty: the engine's default; not sent before API 1.30). Exactly one of
  // the channels gets something: the answer on the first (unbuffered), or a
  // failure on the second (an empty id, the ping's error, the request's
  // error, or, for an answer that is no JSON, its text as the message).
  // Once ctx ends the task gives up its send; nothing is left behind.
  [[nodiscard]] std::pair<base::Chan<api::types::container::WaitResponse>, base::Chan<base::Error>> ContainerWait(
      const base::Context& ctx, std::string_view containerID, std::string_view condition);
  // Needs API 1.25 ("container prune"). An answer that does not decode
  // gives an empty report and "Error retrieving disk usage: <cause>".
  [[nodiscard]] std::pair<api::types::container::PruneReport, base::Error> ContainersPrune(
      const base::Context& ctx, const api::types::filters::Args& pruneFilters);

  // Filters go in the form of the version held when the call starts.
  [[nodiscard]] std::pair<std::vector<api::types::container::Summary>, base::Error> ContainerList(
      const base::Context& ctx, const api::types::container::ListOptions& options);
  [[nodiscard]] std::pair<api::types::container::InspectResponse, base::Error> ContainerInspect(
      const base::Context& ctx, std::string_view containerID);
  // The container and the answer's exact bytes, which come back even when
  // they do not decode (a failed read gives neither).
  [[nodiscard]] std::tuple<api::types::container::InspectResponse, std::string, base::Error>
  ContainerInspectWithRaw(const base::Context& ctx, std::string_view containerID, bool getSize);
  // The container's output: frames for StdCopy, or raw bytes when it has a
  // terminal. Since and until take timestamps or durations back from now;
  // one that does not read fails with "invalid value for \"since\": <cause>"
  // (or until) before anything is sent.
  [[nodiscard]] base::Result<base::http::BodyPtr> ContainerLogs(const base::Context& ctx,
                                                                std::string_view containerID,
                                                                const api::types::container::LogsOptions& options);
  // arguments go to the engine's process lister, joined with blanks.
  [[nodiscard]] std::pair<api::types::container::TopResponse, base::Error> ContainerTop(
      const base::Context& ctx, std::string_view containerID, const std::vector<std::string>& arguments);
  // The engine's JSON statistics documents, one or (stream) one after
  // another, and its operating system.
  [[nodiscard]] base::Result<api::types::container::StatsResponseReader> ContainerStats(
      const base::Context& ctx, std::string_view containerID, bool stream);
  [[nodiscard]] base::Result<api::types::container::StatsResponseReader> ContainerStatsOneShot(
      const base::Context& ctx, std::string_view containerID);
  // Fails with the decoder's error, and no list, when the answer does not
  // decode.
  [[nodiscard]] base::Result<std::vector<api::types::container::FilesystemChange>> ContainerDiff(
      const base::Context& ctx, std::string_view containerID);
  // The container's file system as a tar stream.
  [[nodiscard]] base::Result<base::http::BodyPtr> ContainerExport(const base::Context& ctx,
                                                                  std::string_view containerID);
  // Makes an image of the container; its id is the answer's ID. A reference
  // is read as a normalised name (a short name gains the public registry,
  // no tag becomes "latest") and fails with the parser's error, or with
  // "refusing to create a tag with a digest reference" when it has a digest.
  [[nodiscard]] std::pair<api::types::common::IDResponse, base::Error> ContainerCommit(
      const base::Context& ctx, std::string_view containerID, const api::types::container::CommitOptions& options);

  // Creates an exec; its id is the answer's ID. Negotiates first (failing
  // with the ping's error); an environment needs API 1.25 ("env"); the
  // console size is left out before 1.42.
  [[nodiscard]] std::pair<api::types::common::IDResponse, base::Error> ContainerExecCreate(
      const base::Context& ctx, std::string_view containerID, const api::types::container::ExecOptions& options);
  // Starts an exec without attaching. The exec id goes into the path as
  // given; a blank one, or one with a "." or ".." segment, is refused. The
  // console size is left out before API 1.42 (the version held now).
  [[nodiscard]] base::Error ContainerExecStart(const base::Context& ctx, std::string_view execID,
                                               const api::types::container::ExecStartOptions& config);
  // Starts an exec on an upgraded connection (ids and console size as for
  // ContainerExecStart); fails as postHijacked.
  [[nodiscard]] base::Result<HijackedResponse> ContainerExecAttach(
      const base::Context& ctx, std::string_view execID, const api::types::container::ExecStartOptions& config);
  // Ids as for ContainerExecStart.
  [[nodiscard]] std::pair<api::types::container::ExecInspect, base::Error> ContainerExecInspect(
      const base::Context& ctx, std::string_view execID);
  // The container's standard streams on an upgraded connection; fails as
  // postHijacked.
  [[nodiscard]] base::Result<HijackedResponse> ContainerAttach(const base::Context& ctx, std::string_view containerID,
                                                               const api::types::container::AttachOptions& options);
  [[nodiscard]] base::Error ContainerResize(const base::Context& ctx, std::string_view containerID,
                                            const api::types::container::ResizeOptions& options);
  // The exec id is trimmed as container ids are.
  [[nodiscard]] base::Error ContainerExecResize(const base::Context& ctx, std::string_view execID,
                                                const api::types::container::ResizeOptions& options);
  // The stat of path in the container. A missing or unreadable stat header
  // fails as getContainerPathStatFromHeader.
  [[nodiscard]] std::pair<api::types::container::PathStat, base::Error> ContainerStatPath(
      const base::Context& ctx, std::string_view containerID, std::string_view path);
  // Unpacks the tar stream content (null: an empty body) at dstPath,
  // reading it to its end or until the request fails.
  [[nodiscard]] base::Error CopyToContainer(const base::Context& ctx, std::string_view containerID,
                                            std::string_view dstPath, base::http::BodyPtr content,
                                            const api::types::container::CopyToContainerOptions& options);
  // srcPath as a tar stream, with its stat. A missing or unreadable stat
  // header gives no stream, what was decoded of the stat and "unable to get
  // resource stat from response: <cause>".
  [[nodiscard]] std::tuple<base::http::BodyPtr, api::types::container::PathStat, base::Error> CopyFromContainer(
      const base::Context& ctx, std::string_view containerID, std::string_view srcPath);

  // --- clustering (drove, node, task, secret, config, service) operations ---
  // Ids are trimmed; an empty one fails before anything is sent with
  // "invalid <node|task|secret|config|service> name or ID: value is empty",
  // of the invalid-argument kind. Secret operations need API 1.25 and
  // config operations 1.30 ("secret create", "config list", ...), failing
  // with NewVersionError's text (after the id check) before anything is
  // sent. A decoded answer comes with the decoder's error (both may be
  // set); a failed request gives an empty answer and the request's error,
  // of the kind of its status. A WithRaw answer also gives the body's bytes,
  // even when they do not decode (a failed read gives neither). Filters
  // always go in their current form. Updates send version so the engine can
  // refuse a change to an object changed meanwhile.

  // Makes this engine the first manager of a new cluster; the new node's id.
  [[nodiscard]] std::pair<std::string, base::Error> DroveInit(const base::Context& ctx,
                                                              const api::types::drove::InitRequest& req);
  [[nodiscard]] base::Error DroveJoin(const base::Context& ctx, const api::types::drove::JoinRequest& req);
  // force: leave even as the last manager.
  [[nodiscard]] base::Error DroveLeave(const base::Context& ctx, bool force);
  [[nodiscard]] base::Error DroveUnlock(const base::Context& ctx, const api::types::drove::UnlockRequest& req);
  [[nodiscard]] std::pair<api::types::drove::UnlockKeyResponse, base::Error> DroveGetUnlockKey(
      const base::Context& ctx);
  [[nodiscard]] std::pair<api::types::drove::Drove, base::Error> DroveInspect(const base::Context& ctx);
  [[nodiscard]] base::Error DroveUpdate(const base::Context& ctx, const api::types::drove::Version& version,
                                        const api::types::drove::Spec& spec,
                                        const api::types::drove::UpdateFlags& flags);

  [[nodiscard]] std::tuple<api::types::drove::Node, std::string, base::Error> NodeInspectWithRaw(
      const base::Context& ctx, std::string_view nodeID);
  [[nodiscard]] std::pair<std::vector<api::types::drove::Node>, base::Error> NodeList(
      const base::Context& ctx, const api::types::drove::NodeListOptions& options);
  [[nodiscard]] base::Error NodeRemove(const base::Context& ctx, std::string_view nodeID,
                                       const api::types::drove::NodeRemoveOptions& options);
  [[nodiscard]] base::Error NodeUpdate(const base::Context& ctx, std::string_view nodeID,
                                       const api::types::drove::Version& version,
                                       const api::types::drove::NodeSpec& node);

  [[nodiscard]] std::tuple<api::types::drove::Task, std::string, base::Error> TaskInspectWithRaw(
      const base::Context& ctx, std::string_view taskID);
  [[nodiscard]] std::pair<std::vector<api::types::drove::Task>, base::Error> TaskList(
      const base::Context& ctx, const api::types::drove::TaskListOptions& options);
  // The task's output (frames for StdCopy unless it has a terminal), for
  // the caller to read and close. The id goes into the path as given, even
  // blank; one with a "." or ".." segment is refused. Since takes a
  // timestamp or a duration back from now; one that does not read fails
  // with the conversion's error before anything is sent. Until is not sent.
  [[nodiscard]] base::Result<base::http::BodyPtr> TaskLogs(const base::Context& ctx, std::string_view taskID,
                                                           const api::types::container::LogsOptions& options);

  [[nodiscard]] std::pair<api::types::drove::SecretCreateResponse, base::Error> SecretCreate(
      const base::Context& ctx, const api::types::drove::SecretSpec& secret);
  [[nodiscard]] std::tuple<api::types::drove::Secret, std::string, base::Error> SecretInspectWithRaw(
      const base::Context& ctx, std::string_view id);
  [[nodiscard]] std::pair<std::vector<api::types::drove::Secret>, base::Error> SecretList(
      const base::Context& ctx, const api::types::drove::SecretListOptions& options);
  [[nodiscard]] base::Error SecretRemove(const base::Context& ctx, std::string_view id);
  [[nodiscard]] base::Error SecretUpdate(const base::Context& ctx, std::string_view id,
                                         const api::types::drove::Version& version,
                                         const api::types::drove::SecretSpec& secret);

  [[nodiscard]] std::pair<api::types::drove::ConfigCreateResponse, base::Error> ConfigCreate(
      const base::Context& ctx, const api::types::drove::ConfigSpec& config);
  [[nodiscard]] std::tuple<api::types::drove::Config, std::string, base::Error> ConfigInspectWithRaw(
      const base::Context& ctx, std::string_view id);
  [[nodiscard]] std::pair<std::vector<api::types::drove::Config>, base::Error> ConfigList(
      const base::Context& ctx, const api::types::drove::ConfigListOptions& options);
  [[nodiscard]] base::Error ConfigRemove(const base::Context& ctx, std::string_view id);
  [[nodiscard]] base::Error ConfigUpdate(const base::Context& ctx, std::string_view id,
                                         const api::types::drove::Version& version,
                                         const api::types::drove::ConfigSpec& config);

  // Creates a service from a prepared copy of service: negotiates first
  // (failing with the ping's error), gives a template without a runtime an
  // empty container spec, checks that the runtime matches the service spec, refuses
  // bind options an engine before API 1.30 cannot honour, gives the image
  // (or plugin remote) its default tag and, with QueryRegistry, pins it to
  // the digest and platforms its registry reports. A failed lookup does not
  // fail the call: the answer then carries a warning, after the engine's.
  [[nodiscard]] std::pair<api::types::drove::ServiceCreateResponse, base::Error> ServiceCreate(
      const base::Context& ctx, const api::types::drove::ServiceSpec& service,
      const api::types::drove::ServiceCreateOptions& options);
  // Updates a service as ServiceCreate prepares it (without the default
  // container spec and the bind-option check).
  [[nodiscard]] std::pair<api::types::drove::ServiceUpdateResponse, base::Error> ServiceUpdate(
      const base::Context& ctx, std::string_view serviceID, const api::types::drove::Version& version,
      const api::types::drove::ServiceSpec& service, const api::types::drove::ServiceUpdateOptions& options);
  [[nodiscard]] std::tuple<api::types::drove::Service, std::string, base::Error> ServiceInspectWithRaw(
      const base::Context& ctx, std::string_view serviceID, const api::types::drove::ServiceInspectOptions& options);
  [[nodiscard]] std::pair<std::vector<api::types::drove::Service>, base::Error> ServiceList(
      const base::Context& ctx, const api::types::drove::ServiceListOptions& options);
  // The output of the service's tasks, as TaskLogs (but the id is checked);
  // a Since that does not read fails with "invalid value for \"since\":
  // <cause>".
  [[nodiscard]] base::Result<base::http::BodyPtr> ServiceLogs(const base::Context& ctx, std::string_view serviceID,
                                                              const api::types::container::LogsOptions& options);
  [[nodiscard]] base::Error ServiceRemove(const base::Context& ctx, std::string_view serviceID);

  // --- plugin operations ---
  // Names are trimmed; an empty one fails with "invalid plugin name or ID:
  // value is empty" (invalid argument) before anything is sent. Answers and
  // errors as for the clustering operations; returned streams belong to
  // the caller, who closes them.

  // Filters go in the form of the version held when the call starts.
  [[nodiscard]] std::pair<api::types::PluginsListResponse, base::Error> PluginList(
      const base::Context& ctx, const api::types::filters::Args& filter);
  [[nodiscard]] std::tuple<api::types::Plugin, std::string, base::Error> PluginInspectWithRaw(
      const base::Context& ctx, std::string_view name);
  [[nodiscard]] base::Error PluginEnable(const base::Context& ctx, std::string_view name,
                                         const api::types::PluginEnableOptions& options);
  [[nodiscard]] base::Error PluginDisable(const base::Context& ctx, std::string_view name,
                                          const api::types::PluginDisableOptions& options);
  [[nodiscard]] base::Error PluginRemove(const base::Context& ctx, std::string_view name,
                                         const api::types::PluginRemoveOptions& options);
  // args as "KEY=value", "mount.source=/path", ...
  [[nodiscard]] base::Error PluginSet(const base::Context& ctx, std::string_view name,
                                      const std::vector<std::string>& args);
  // The push's progress messages. registryAuth is sent even when empty.
  [[nodiscard]] base::Result<base::http::BodyPtr> PluginPush(const base::Context& ctx, std::string_view name,
                                                             std::string_view registryAuth);
  // Creates a plugin from a tar stream of its build context (null: no body).
  [[nodiscard]] base::Error PluginCreate(const base::Context& ctx, base::http::BodyPtr createContext,
                                         const api::types::PluginCreateOptions& options);
  // Installs options.RemoteRef as name (empty: the engine's choice): asks
  // for its privileges and their approval, pulls it, and returns the pull's
  // progress at once. A task then applies options.Args and enables the
  // plugin (unless Disabled); the stream ends after the progress with that
  // set-up's failure, or cleanly, and a plugin whose set-up failed is
  // removed. Closing the stream, or the end of ctx, ends the task. Fails
  // before anything is sent with "invalid remote reference: <cause>"; then
  // as the privilege step, or with the pull's error.
  [[nodiscard]] base::Result<base::http::BodyPtr> PluginInstall(const base::Context& ctx, std::string_view name,
                                                                const api::types::PluginInstallOptions& options);
  // Upgrades name to options.RemoteRef after the privilege step; the
  // upgrade's progress. Needs API 1.26 ("plugin upgrade").
  [[nodiscard]] base::Result<base::http::BodyPtr> PluginUpgrade(const base::Context& ctx, std::string_view name,
                                                                const api::types::PluginInstallOptions& options);

  // --- image operations ---
  // References are parsed as a user writes them (engine/registry): a name
  // without a domain belongs to the public registry, "latest" is the tag
  // when none is given; an unparsable one fails with the parser's error
  // before anything is sent. Image ids are trimmed; an empty one fails
  // before anything is sent (inspect: "Error: No such image: ", not found).
  // A version gate fails with NewVersionError's text before anything is
  // sent. A returned stream (progress messages, or a tar archive for save)
  // belongs to the caller, who reads and closes it. A decoded answer comes
  // with the decoder's error; a failed request gives an empty answer and the
  // request's error, of the kind of its status. Pull, push and search send
  // RegistryAuth as "X-Registry-Auth" (also when empty) and, when the
  // engine answers unauthorized, ask PrivilegeFunc once for new credentials
  // and try once more.

  // Pulls parentReference (the tag, or the digest when it has one).
  [[nodiscard]] base::Result<base::http::BodyPtr> ImageCreate(const base::Context& ctx,
                                                              std::string_view parentReference,
                                                              const api::types::image::CreateOptions& options);
  // As ImageCreate, every tag with All.
  [[nodiscard]] base::Result<base::http::BodyPtr> ImagePull(const base::Context& ctx, std::string_view refStr,
                                                            const api::types::image::PullOptions& options);
  // Pushes the tag ("latest" when none) or, with All, every tag. Fails with
  // "cannot push a digest reference"; a platform needs API 1.46.
  [[nodiscard]] base::Result<base::http::BodyPtr> ImagePush(const base::Context& ctx, std::string_view imageRef,
                                                            const api::types::image::PushOptions& options);
  // Makes an image from source, named ref when not empty (checked, then
  // sent as given).
  [[nodiscard]] base::Result<base::http::BodyPtr> ImageImport(const base::Context& ctx,
                                                              const api::types::image::ImportSource& source,
                                                              std::string_view ref,
                                                              const api::types::image::ImportOptions& options);
  // Loads the images of a tar archive; platforms need API 1.48. The first
  // failing option ends the call.
  [[nodiscard]] base::Result<api::types::image::LoadResponse> ImageLoad(const base::Context& ctx,
                                                                        base::http::BodyPtr input,
                                                                        const std::vector<ImageLoadOption>& opts = {});
  // The images as a tar archive; platforms need API 1.48.
  [[nodiscard]] base::Result<base::http::BodyPtr> ImageSave(const base::Context& ctx,
                                                            const std::vector<std::string>& imageIDs,
                                                            const std::vector<ImageSaveOption>& opts = {});
  // Names source (a reference or an image id, sent as given) target. Fails
  // with "Error parsing reference: <text quoted> is not a valid
  // repository/tag: <cause>" or "refusing to create a tag with a digest
  // reference".
  [[nodiscard]] base::Error ImageTag(const base::Context& ctx, std::string_view source, std::string_view target);
  [[nodiscard]] std::pair<std::vector<api::types::image::DeleteResponse>, base::Error> ImageRemove(
      const base::Context& ctx, std::string_view imageID, const api::types::image::RemoveOptions& options);
  // Negotiates first (failing with the ping's error). Features the version
  // lacks are left out silently: shared sizes before 1.42, manifests before
  // 1.47; before 1.25 one "reference" filter goes as "filter" (the caller's
  // filters are not changed).
  [[nodiscard]] std::pair<std::vector<api::types::image::Summary>, base::Error> ImageList(
      const base::Context& ctx, const api::types::image::ListOptions& options);
  // Manifests need API 1.48, a platform 1.49. A failing option gives "error
  // applying image inspect option: <cause>".
  [[nodiscard]] std::pair<api::types::image::InspectResponse, base::Error> ImageInspect(
      const base::Context& ctx, std::string_view imageID, const std::vector<ImageInspectOption>& opts = {});
  // The image and the answer's bytes; any failure gives neither.
  [[nodiscard]] std::tuple<api::types::image::InspectResponse, std::string, base::Error> ImageInspectWithRaw(
      const base::Context& ctx, std::string_view imageID);
  // A platform needs API 1.48.
  [[nodiscard]] std::pair<std::vector<api::types::image::HistoryResponseItem>, base::Error> ImageHistory(
      const base::Context& ctx, std::string_view imageID, const std::vector<ImageHistoryOption>& opts = {});
  [[nodiscard]] std::pair<std::vector<api::types::image::SearchResult>, base::Error> ImageSearch(
      const base::Context& ctx, std::string_view term, const api::types::image::SearchOptions& options);
  // Needs API 1.25 ("image prune"). An answer that does not decode gives an
  // empty report and "Error retrieving disk usage: <cause>".
  [[nodiscard]] std::pair<api::types::image::PruneReport, base::Error> ImagesPrune(
      const base::Context& ctx, const api::types::filters::Args& pruneFilters);
  // Builds from the tar stream buildContext; the progress stream and the
  // engine's operating system. Squash needs API 1.25, a platform 1.32; a
  // value that cannot be encoded fails before anything is sent.
  [[nodiscard]] base::Result<api::types::image::ImageBuildResponse> ImageBuild(
      const base::Context& ctx, base::http::BodyPtr buildContext, const api::types::image::ImageBuildOptions& options);

  // --- request steps, for the engine operations ---

  // Runs automatic negotiation when it is due: at most once successfully,
  // concurrent first callers ping once. Returns the ping's error.
  [[nodiscard]] base::Error checkVersion(const base::Context& ctx);
  // The request target of a versioned request: basePath, "/v<version>",
  // path (cleaned), then the query in key order. Negotiates first; a failed
  // negotiation leaves the version as it was.
  std::string getAPIPath(const base::Context& ctx, std::string_view path, const base::url::Values& query);

  ServerResponse get(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                     const base::http::Header& headers = {});
  ServerResponse head(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                      const base::http::Header& headers = {});
  // DELETE ("delete" is a keyword here).
  ServerResponse delete_(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                         const base::http::Header& headers = {});
  // POST and PUT with obj as JSON (nullptr, a null pointer or an empty
  // optional: no body). Defined in request_body.h, which callers include.
  template <typename T>
  ServerResponse post(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                      const T& obj, const base::http::Header& headers = {});
  template <typename T>
  ServerResponse put(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                     const T& obj, const base::http::Header& headers = {});
  // POST and PUT with a raw body, streamed. A null body is no body for
  // POST and the empty body (so "text/plain") for PUT.
  ServerResponse postRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                         base::http::BodyPtr body, const base::http::Header& headers = {});
  ServerResponse putRaw(const base::Context& ctx, std::string_view path, const base::url::Values& query,
                        base::http::BodyPtr body, const base::http::Header& headers = {});

  // Builds, sends and checks one versioned request.
  ServerResponse sendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                             const base::url::Values& query, base::http::BodyPtr body,
                             const base::http::Header& headers);
  // A request for target (path and query) on ctx with the client's and the
  // call's headers, the scheme and address, the placeholder Host for
  // sockets and "text/plain" for a body without a type. Fails with the URL
  // parser's error or an invalid method.
  [[nodiscard]] base::Result<base::http::RequestPtr> buildRequest(const base::Context& ctx, std::string_view method,
                                                                  std::string_view target, base::http::BodyPtr body,
                                                                  const base::http::Header& headers);
  // req with customHTTPHeaders (User-Agent only from API 1.25 on) and then
  // headers set on it, each under its canonical name.
  void addHeaders(base::http::Request& req, const base::http::Header& headers) const;
  // Sends req. A failure comes back as transportError words it.
  [[nodiscard]] base::Result<base::http::ResponsePtr> doRequest(const base::http::RequestPtr& req);

  // An upgraded (101) connection for a versioned POST with body (the text
  // of encodeData, sent as it is; null: the empty body) and headers, which
  // name the body's type (else "text/plain"). Fails with the build error,
  // "cannot connect to the Velkor daemon. Is 'velkor daemon' running on
  // this host?: <dial error>", the exchange's error, or "unable to upgrade
  // to tcp, received <status>".
  [[nodiscard]] base::Result<HijackedResponse> postHijacked(const base::Context& ctx, std::string_view path,
                                                            const base::url::Values& query, base::http::BodyPtr body,
                                                            const base::http::Header& headers);
  // An upgraded connection for a POST to url as it is (no version, no
  // placeholder Host) with protocol proto and headers.
  [[nodiscard]] base::Result<base::net::StreamPtr> DialHijack(const base::Context& ctx, std::string_view url,
                                                              std::string_view proto,
                                                              const base::http::Header& meta);

  // The transport's dial function when it has one and no TLS settings.
  base::net::Dialer dialerFromTransport() const;
  // The transport's TLS settings, if any.
  std::optional<base::net::TLSConfig> tlsConfig() const;

 private:
  Client() = default;
  friend base::Result<std::shared_ptr<Client>> NewClientWithOpts(const std::vector<Opt>& opts);
  friend Opt WithHost(std::string host);
  friend Opt WithVersion(std::string version);
  friend Opt WithTimeout(base::Duration timeout);
  friend Opt WithHTTPHeaders(std::map<std::string, std::string> headers);
  friend Opt WithHTTPClient(std::shared_ptr<base::http::Client> client);
  friend Opt WithDialContext(base::net::Dialer dial);
  friend Opt WithAPIVersionNegotiation();
  friend struct ClientPeer;  // tests

  void setVersion(std::string v);
  // The negotiation rule, applied under negotiateLock.
  void negotiateAPIVersionPing(const client::Ping& ping);

  // URL scheme of every request: "http" or "https".
  std::string scheme;
  // The engine address as given, its protocol ("unix", "tcp", "npipe",
  // ...), its address part and, for TCP, its path prefix.
  std::string host;
  std::string proto;
  std::string addr;
  std::string basePath;
  // Sends every request.
  base::http::Client client;
  // The API version put in request paths; written only under negotiateLock
  // and read under versionMu, so readers never see a torn write.
  mutable std::mutex versionMu;
  std::string version;
  std::map<std::string, std::string> customHTTPHeaders;
  bool manualOverride = false;
  bool negotiateVersion = false;
  // Set once negotiation has succeeded, after version is written.
  std::atomic<bool> negotiated{false};
  std::mutex negotiateLock;
  // The HTTP client's transport when it is a base::http::Transport.
  std::shared_ptr<base::http::Transport> baseTransport;
};

}  // namespace engine::client
