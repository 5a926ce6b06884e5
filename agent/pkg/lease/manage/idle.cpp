/*
 * Answers engine API calls while no engine is there to take them. The idle handler strips a
 * version prefix, matches the remaining path and writes a fixed answer through the small respond
 * and write helpers. idleAnswer chooses for a call between that handler, a variant that puts a
 * former worker's versions in front of it, and no handler at all. The refusals ignore the path,
 * except that the embedded one lets a ping through. The shared handlers are built at first use and
 * kept until the process ends.
 */
#include "agent/pkg/lease/manage/idle.h"

#include <cctype>
#include <vector>

#include "agent/pkg/velkor/conservation.h"
#include "base/json/codec.h"
#include "engine/api/types/system/disk_usage.h"
#include "engine/api/types/system/info.h"
#include "engine/api/types/system/version.h"
#include "engine/api/types/volume/volume.h"
#include "engine/client/response.h"

namespace agent::lease::manage {

namespace sys = engine::api::types::system;

namespace {

// substr stops at the end of s, so an s shorter than prefix compares unequal and is not read past
// its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void WriteEmptyList(base::http::ResponseWriter& w) { writeJSONBody(w, 200, "[]"); }

// The exact paths must come before the prefixes: "/containers/json" would otherwise get the 404
// meant for single containers. The method is not looked at, so a POST to "/containers/create" ends
// in that 404 too.
void ServeIdle(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string p = stripAPIVersion(r.url.path);
  if (p == "/info") {
    sys::Info info;
    info.Name = "offload-idle";
    info.VelkorRootDir = "/var/lib/velkor";
    info.Labels = std::vector<std::string>{"cloud.velkor.run.engine=idle"};
    writeJSONResponse(w, 200, info);
  } else if (p == "/_ping") {
    respondToPing("1.51", w);
  } else if (p == "/events") {
    respondWithEmptyEventsStream(w);
  } else if (p == "/version") {
    sys::Version v;
    v.Platform.Name = "Velkor Engine - Community";
    v.Os = "linux";
    v.Arch = "amd64";
    writeJSONResponse(w, 200, v);
  } else if (p == "/volumes") {
    engine::api::types::volume::ListResponse list;
    // Set though empty, so that both lists appear as [] in the answer.
    list.Volumes = std::vector<engine::api::types::volume::Volume>{};
    list.Warnings = std::vector<std::string>{};
    writeJSONResponse(w, 200, list);
  } else if (p == "/networks" || p == "/images/json" || p == "/containers/json") {
    WriteEmptyList(w);
  } else if (p == "/system/df") {
    respondWithEmptySystemUsage(w);
  } else if (StartsWith(p, "/containers/")) {
    writeJSONResponse(w, 404, engine::client::ErrorResponse{.Message = "No such container"});
  } else if (StartsWith(p, "/images/")) {
    writeJSONResponse(w, 404, engine::client::ErrorResponse{.Message = "No such image"});
  } else {
    writePlainError(w, 503, "Worker is not obtained yet");
  }
}

// The idle engine with the versions of a worker the slot held.
void ServeIdleWithVersions(const WorkerVersions& v, base::http::ResponseWriter& w, base::http::Request& r) {
  std::string p = stripAPIVersion(r.url.path);
  if (p == "/version") {
    // The record is JSON text already and goes out as it was saved, not encoded a second time.
    writeJSONBody(w, 200, v.record);
  } else if (p == "/_ping") {
    // As the engine answers: clients check the body of a GET.
    respondToPing(v.apiVersion, w);
    if (r.method != "HEAD") w.Write("OK").error().Ignore();
  } else {
    ServeIdle(w, r);
  }
}

}  // namespace

std::string stripAPIVersion(std::string_view path) {
  // ^/v\d+\.\d+(/.*)?$ with a non-empty group: the group.
  if (!StartsWith(path, "/v")) return std::string(path);
  // For "/v1.43/info", i starts behind "/v", the first digits move it to 3, the dot to 4 and the
  // second digits to 6, where the slash starts the result "/info". For "/v1.43", i reaches 6, the
  // end, and the path comes back whole.
  size_t i = 2;
  auto digits = [&] {
    size_t start = i;
    while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i;
    // At least one digit is needed, so "/v.1/info" is no version.
    return i > start;
  };
  if (!digits() || i >= path.size() || path[i] != '.') return std::string(path);
  ++i;
  if (!digits()) return std::string(path);
  if (i >= path.size() || path[i] != '/') return std::string(path);
  return std::string(path.substr(i));
}

void respondToPing(std::string_view version, base::http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Api-Version", std::string(version));
  h.Set("Content-Type", "text/plain");
  h.Set("Ostype", "linux");
  h.Set("Drove", "inactive");
  h.Set("Velkor-Experimental", "false");
  // Sends the header block, so the headers have to be set above it.
  w.WriteHeader(200);
}

void respondWithEmptyEventsStream(base::http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
}

void respondWithEmptySystemUsage(base::http::ResponseWriter& w) {
  sys::DiskUsage du;
  du.Images.emplace();
  du.Containers.emplace();
  du.Volumes.emplace();
  du.BuildCache.emplace();
  writeJSONResponse(w, 200, du);
}

void writePlainError(base::http::ResponseWriter& w, int status, std::string_view message) {
  base::http::WriteError(w, message, status);
}

void writeJSONBody(base::http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  // The status has gone out by now, so a failed write cannot become another answer and is dropped.
  w.Write(body).error().Ignore();
}

// The object behind the reference is never destroyed, so a request still running at process exit
// finds it whole. The static is initialized once even when first calls race.
const base::http::HandlerPtr& idleHandler() {
  static const base::http::HandlerPtr& h = *new base::http::HandlerPtr(base::http::MakeHandler(ServeIdle));
  return h;
}

const base::http::HandlerPtr& idleStateHandler() {
  // Copies the pointer, not the handler: both functions lead to the same one.
  static const base::http::HandlerPtr& h = *new base::http::HandlerPtr(idleHandler());
  return h;
}

// The choice rests on the call's context and the cache alone; the path is looked at only when the
// returned handler runs. A caller must check for null before serving.
base::http::HandlerPtr idleAnswer(const base::Context& call, const cachedLease& cache) {
  std::shared_ptr<const WorkerVersions> known = cache.Versions();
  if (!known) return velkor::IsVersionCall(call) ? nullptr : idleStateHandler();
  // The handler keeps its own share of the versions, so it goes on giving the ones known at this
  // moment whatever the cache does later.
  return base::http::MakeHandler([known](base::http::ResponseWriter& w, base::http::Request& r) {
    ServeIdleWithVersions(*known, w, r);
  });
}

const base::http::HandlerPtr& workerStoppingHandler() {
  static const base::http::HandlerPtr& h = *new base::http::HandlerPtr(base::http::MakeHandler(
      [](base::http::ResponseWriter& w, base::http::Request&) { writePlainError(w, 502, "Worker is stopping"); }));
  return h;
}

base::http::HandlerPtr embeddedNotStartedHandler() {
  static const base::http::HandlerPtr& h = *new base::http::HandlerPtr(
      base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
        // The path as sent: no version prefix is removed here.
        if (r.url.path == "/_ping") {
          respondToPing("1.42", w);
          return;
        }
        writePlainError(w, 503, "Embedded runtime VM is not started");
      }));
  return h;
}

// Each call makes a new handler. It captures the finished text by value, since it may outlive
// name.
base::http::HandlerPtr localRuntimeUnavailableHandler(const std::string& name) {
  std::string message = "Local runtime " + name + " is not available";
  return base::http::MakeHandler(
      [message](base::http::ResponseWriter& w, base::http::Request&) { writePlainError(w, 503, message); });
}

}  // namespace agent::lease::manage
