#include "agent/pkg/velkor/fsblock.h"

#include "agent/pkg/velkor/mounts/mounts.h"
#include "base/json/codec.h"
#include "base/url/path.h"
#include "engine/api/types/container/create.h"

namespace agent::velkor {

namespace {

ResponsePtr PlainAnswer(const RequestPtr& req, int status, std::string text) {
  auto resp = std::make_shared<base::http::Response>();
  resp->request = req;
  resp->status = status;
  resp->content_length = static_cast<int64_t>(text.size());
  resp->body = base::http::StringBody(std::move(text));
  return resp;
}

}  // namespace

bool isVMMountablePath(std::string_view path) {
  std::string clean = base::url::CleanPath(path);
  auto under = [&](std::string_view prefix) { return clean.compare(0, prefix.size(), prefix) == 0; };
  return clean == "/var/run/velkor.sock" || under("/sys/") || under("/dev/") || under("/lib/");
}

Middleware BlockFileSystemAccessMiddleware(logs::Slog logger) {
  return NewAPIMiddleware(
      Route("POST", "/containers/create"),
      [logger](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        auto body = ReadBodyAndRestore(*req);
        if (!body) return PlainAnswer(req, 500, "Failed to read the body");
        engine::api::types::container::CreateRequest create;
        if (auto err = base::json::Unmarshal(**body, &create)) {
          logger.Warn("Failed to unmarshal request body", "err", err);
          return next->RoundTrip(req);
        }
        if (create.Config && create.Config->Labels) {
          auto it = create.Config->Labels->find(kAllowFileSystemAccessLabel);
          if (it != create.Config->Labels->end() && it->second == "true") return next->RoundTrip(req);
        }
        if (create.HostConfig && create.HostConfig->Binds) {
          for (const auto& bind : *create.HostConfig->Binds) {
            auto m = mounts::ParseBind(bind);
            if (!m) {
              logger.Warn("Failed to parse mount", "bind", bind, "err", m.error());
              continue;
            }
            if (m->Type == "bind" && !isVMMountablePath(m->Source)) {
              return PlainAnswer(req, 400,
                                 "Access to the filesystem is forbidden. Attempted to mount '" + m->Source +
                                     "'. Set '" + kAllowFileSystemAccessLabel + "' label to 'true' to force it.");
            }
          }
        }
        return next->RoundTrip(req);
      });
}

}  // namespace agent::velkor
