/*
 * Answers a container create with 400 when one of its bind mounts names a path outside a small set
 * the engine's machine has itself. The middleware reads and restores the body, decodes it, lets
 * the override label win, then checks Binds before Mounts and stops at the first path that fails.
 * Requests that pass go to next with their body intact.
 */
#include "agent/pkg/velkor/fsblock.h"

#include "agent/pkg/velkor/mounts/mounts.h"
#include "base/json/codec.h"
#include "base/strings.h"
#include "base/url/path.h"
#include "engine/api/types/container/create.h"

namespace agent::velkor {

namespace {

ResponsePtr PlainAnswer(const RequestPtr& req, int status, std::string text) {
  auto resp = std::make_shared<base::http::Response>();
  resp->request = req;
  resp->status = status;
  // Taken before text is moved into the body, which would leave its size unspecified.
  resp->content_length = static_cast<int64_t>(text.size());
  resp->body = base::http::StringBody(std::move(text));
  return resp;
}

}  // namespace

bool isVMMountablePath(std::string_view path) {
  std::string clean = base::url::CleanPath(path);
  // The prefixes end in a slash, so "/dev/fuse" matches while "/dev" and "/devices" do not. A path
  // shorter than the prefix simply compares unequal.
  auto under = [&](std::string_view prefix) { return clean.compare(0, prefix.size(), prefix) == 0; };
  return clean == "/var/run/velkor.sock" || under("/sys/") || under("/dev/") || under("/lib/");
}

Middleware BlockFileSystemAccessMiddleware(logs::Slog logger, std::string machine) {
  // Holds machine by value, since the returned middleware outlives this call. The source is quoted
  // as the client wrote it, not as cleaned for the check.
  auto refuse = [machine = std::move(machine)](const RequestPtr& req, const std::string& source) {
    std::string text = "Access to the filesystem is forbidden. Attempted to mount '" + source + "'. Set '" +
                       kAllowFileSystemAccessLabel + "' label to 'true' to force it.";
    if (!machine.empty())
      text += " On this runtime the path is " + machine + "'s, not the host's: the label mounts " + machine + "'s '" +
              source + "'.";
    return PlainAnswer(req, 400, std::move(text));
  };
  return NewAPIMiddleware(
      Route("POST", "/containers/create"),
      [logger, refuse](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        auto body = ReadBodyAndRestore(*req);
        // Without the whole body there is nothing to judge or to forward, so next is not called.
        if (!body) return PlainAnswer(req, 500, "Failed to read the body");
        engine::api::types::container::CreateRequest create;
        if (auto err = base::json::Unmarshal(**body, &create)) {
          logger.Warn("Failed to unmarshal request body", "err", err);
          return next->RoundTrip(req);
        }
        if (create.Config && create.Config->Labels) {
          auto it = create.Config->Labels->find(kAllowFileSystemAccessLabel);
          // Only the exact text "true" lifts the block; "TRUE" and "yes" do not.
          if (it != create.Config->Labels->end() && it->second == "true") return next->RoundTrip(req);
        }
        if (!create.HostConfig) return next->RoundTrip(req);
        // Both forms name host paths: "-v" gives Binds, "--mount" gives Mounts.
        if (create.HostConfig->Binds) {
          for (const auto& bind : *create.HostConfig->Binds) {
            auto m = mounts::ParseBind(bind);
            if (!m) {
              logger.Warn("Failed to parse mount", "bind", bind, "err", m.error());
              // One bind that doesn't parse doesn't end the check: those after it are still
              // judged.
              continue;
            }
            if (m->Type == "bind" && !isVMMountablePath(m->Source)) return refuse(req, m->Source);
          }
        }
        for (const auto& m : create.HostConfig->Mounts) {
          // The type is the client's own spelling here, so "BIND" has to count as "bind" too.
          if (base::EqualFold(m.Type, "bind") && !isVMMountablePath(m.Source)) return refuse(req, m.Source);
        }
        return next->RoundTrip(req);
      });
}

}  // namespace agent::velkor
