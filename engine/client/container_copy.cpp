// Moving files in and out of a container as tar archives, with the stat of
// the copied path carried in an answer header.
#include "base/encoding.h"
#include "base/json/stream.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/container/responses.h"
#include "engine/client/container_copy.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace container = api::types::container;

// The lambda gathers the base64 and the JSON failure into one error, so both get the same prefix
// at a single place. It fills stat by reference, which is why a failed decode can still return the
// fields read so far.
std::pair<container::PathStat, base::Error> getContainerPathStatFromHeader(const base::http::Header& header) {
  container::PathStat stat;
  auto decode = [&]() -> base::Error {
    // Line breaks inside the value are skipped by the decoder.
    auto raw = base::Base64Decode(header.Get(kContainerPathStatHeader), base::kBase64Std);
    if (!raw) return raw.error();
    base::StringReader r(std::move(*raw));
    base::json::Decoder dec(r);
    return dec.Decode(&stat);
  };
  if (auto err = decode()) return {std::move(stat), base::Wrap(err, "unable to decode container path stat header")};
  return {std::move(stat), base::Error()};
}

// Sends a HEAD request, since the answer's header holds all that is needed. The response is closed
// at once, and the error is checked before r.resp is dereferenced because a failed request may
// come without a response.
std::pair<container::PathStat, base::Error> Client::ContainerStatPath(const base::Context& ctx,
                                                                     std::string_view containerID,
                                                                     std::string_view path) {
  auto id = trimID("container", containerID);
  if (!id) return {container::PathStat{}, id.error()};
  base::url::Values query;
  query.Set("path", std::string(path));
  ServerResponse r = head(ctx, "/containers/" + *id + "/archive", query);
  ensureReaderClosed(r.resp);
  if (r.err) return {container::PathStat{}, r.err};
  return getContainerPathStatFromHeader(r.resp->header);
}

// Takes over content and moves it into the PUT as the raw body, so the archive is not encoded as
// JSON.
base::Error Client::CopyToContainer(const base::Context& ctx, std::string_view containerID, std::string_view dstPath,
                                    base::http::BodyPtr content, const container::CopyToContainerOptions& options) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  base::url::Values query;
  query.Set("path", std::string(dstPath));
  // The engine refuses to put a directory in place of a file (and the
  // reverse) unless told otherwise.
  if (!options.AllowOverwriteDirWithFile) query.Set("noOverwriteDirNonDir", "true");
  // Both flags appear only as "true". This one asks for something extra, while the one above is a
  // refusal, so it is left out when overwriting is allowed.
  if (options.CopyUIDGID) query.Set("copyUIDGID", "true");
  ServerResponse r = putRaw(ctx, "/containers/" + *id + "/archive", query, std::move(content));
  ensureReaderClosed(r.resp);
  return r.err;
}

// On success the body is handed over still open, and the caller must read and close it. Both
// failure paths after the request close the response themselves and return a null body.
std::tuple<base::http::BodyPtr, container::PathStat, base::Error> Client::CopyFromContainer(
    const base::Context& ctx, std::string_view containerID, std::string_view srcPath) {
  auto id = trimID("container", containerID);
  if (!id) return {nullptr, container::PathStat{}, id.error()};
  base::url::Values query;
  query.Set("path", std::string(srcPath));
  ServerResponse r = get(ctx, "/containers/" + *id + "/archive", query);
  if (r.err) {
    ensureReaderClosed(r.resp);
    return {nullptr, container::PathStat{}, r.err};
  }
  // The stat is in the header, so it is ready before any of the archive has been read.
  auto [stat, err] = getContainerPathStatFromHeader(r.resp->header);
  if (err) {
    ensureReaderClosed(r.resp);
    // Adds a second prefix to the decoder's own: "unable to get resource stat from response:
    // unable to decode container path stat header: <cause>". The partly decoded stat is passed on
    // with it.
    return {nullptr, std::move(stat), base::Wrap(err, "unable to get resource stat from response")};
  }
  return {r.resp->body, std::move(stat), base::Error()};
}

}  // namespace engine::client
