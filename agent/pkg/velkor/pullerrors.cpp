/*
 * Watches two engine calls as they pass through a middleware chain: failed image pulls are
 * reported to a sink, and the engine's system information can be changed by a callback. Both
 * middlewares call the next round tripper first and work on its response. The pull side only reads
 * the request and response and passes the response on as it came. The info side consumes the body,
 * so its later paths put a body back before they return the response. It compares the record's
 * encoding before and after the callback and applies only the differences to the engine's own
 * text.
 */
#include "agent/pkg/velkor/pullerrors.h"

#include <map>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "base/json/codec.h"

namespace agent::velkor {

namespace {

// Parameters without a value get no key, so "fromImage=&tag=1" yields data with only "tag".
void addIfNotEmpty(std::map<std::string, std::string>& data, const std::string& key, const std::string& value) {
  if (!value.empty()) data[key] = value;
}

// Called only for 404 and 429, so the fallback type stands for 404.
events::ErrorType getErrorType(int status) {
  return status == 429 ? events::kErrorPullRateLimit : events::kErrorImagePull;
}

// The top-level members of a JSON object text, by key, as raw bytes.
std::map<std::string, std::string> Members(const std::string& text) {
  // Raw bytes let the caller compare members by their encoding, nested ones included. Text that
  // does not decode as an object gives an empty map.
  std::map<std::string, std::string> out;
  std::map<std::string, base::json::RawMessage> raw;
  if (base::json::Unmarshal(text, &raw)) return out;
  for (auto& [k, v] : raw) out[k] = std::move(v.bytes);
  return out;
}

}  // namespace

// The clock is kept by reference and must outlive the middleware.
Middleware NewErrorMiddleware(std::shared_ptr<ErrorSink> sink, logs::Slog logger, base::Clock& clock) {
  return NewAPIMiddleware(
      Route("POST", "/images/create", "fromImage", "{fromImage}"),
      [sink = std::move(sink), logger, &clock](const RequestPtr& req,
                                               const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        auto resp = next->RoundTrip(req);
        // Without a response there is no status to judge, so the failure is logged and returned
        // but makes no event.
        if (!resp) {
          logs::Logger().Error("Failed calling /images/create endpoint", "err", resp.error());
          return resp.error();
        }
        int status = (*resp)->status;
        if (status == 404 || status == 429) {
          std::string fromImage = QueryValue(*req, "fromImage"), tag = QueryValue(*req, "tag"),
                      platform = QueryValue(*req, "platform"), fromSrc = QueryValue(*req, "fromSrc"),
                      repo = QueryValue(*req, "repo");
          logger.Warn("Image not found", "fromImage", fromImage, "tag", tag, "platform", platform, "fromSrc",
                      fromSrc, "repo", repo);
          ErrorEvent ev;
          ev.Source = events::kSourceVelkorDaemonAPI;
          ev.Type = getErrorType(status);
          std::map<std::string, std::string> data;
          addIfNotEmpty(data, "fromImage", fromImage);
          addIfNotEmpty(data, "tag", tag);
          addIfNotEmpty(data, "platform", platform);
          addIfNotEmpty(data, "fromSrc", fromSrc);
          addIfNotEmpty(data, "repo", repo);
          ev.Data = std::move(data);
          ev.Timestamp = clock.Now();
          ev.Lease.ID = (*resp)->header.Get("x-qxc-lease-id");
          // With a null sink the warning above is still logged and only the event is dropped.
          if (sink) sink->Enqueue(std::move(ev));
        }
        return resp;
      });
}

Middleware NewInfoMiddleware(InfoCallback callback) {
  return NewAPIMiddleware(
      Route("GET", "/info"),
      [callback = std::move(callback)](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        auto resp = next->RoundTrip(req);
        // The test for a missing response must come first, as the status is read through it. The
        // body has not been touched yet, so it passes on unread.
        if (!resp || (*resp)->status != 200) return resp;
        auto body = base::ReadAll(*(*resp)->body);
        (*resp)->body->Close().Ignore();
        if (!body) return base::Wrap(body.error(), "read /info response");
        // The engine's answer is decoded once; it is scanned again only
        // when the callback changed something to edit in it.
        engine::api::types::system::Info info;
        if (auto err = base::json::Unmarshal(*body, &info)) {
          logs::Logger().Warn("Error decoding /info response", "err", err);
          (*resp)->body = base::http::StringBody(std::move(*body));
          // The body holds the same bytes again, so the length headers still fit.
          return resp;
        }
        // The callback sees the record; the client gets the engine's own body
        // with only the members whose encoding the callback changed. A record
        // the callback left as it was needs no encoding at all.
        auto answer = [&](std::string text) {
          (*resp)->content_length = static_cast<int64_t>(text.size());
          (*resp)->header.Set("Content-Length", std::to_string(text.size()));
          (*resp)->body = base::http::StringBody(std::move(text));
          return resp;
        };
        // The callback takes its argument by value, so info stays as the baseline for the
        // comparisons below.
        engine::api::types::system::Info edited = callback(info);
        if (edited == info) return answer(std::move(*body));
        // Both records go through the same encoder, so members that Info does not know are missing
        // from both texts and never count as a change.
        auto before = base::json::Marshal(info);
        auto after = base::json::Marshal(edited);
        if (!before || !after) return base::Wrap(before ? after.error() : before.error(), "failed to encode json");
        if (*before == *after) return answer(std::move(*body));
        // The edits go into the engine's text, not into the encoded record, which would lose
        // unknown members and the original spacing.
        auto obj = ObjectEdit::ParseValid(*body);
        if (!obj) {
          logs::Logger().Warn("Error decoding /info response", "err", obj.error());
          (*resp)->body = base::http::StringBody(std::move(*body));
          return resp;
        }
        auto old_members = Members(*before);
        auto new_members = Members(*after);
        // Sets members that are new or encoded differently. If only ServerVersion went from
        // "27.0.1" to "27.0.1-qv", that one key is set.
        for (const auto& [key, value] : new_members) {
          auto it = old_members.find(key);
          if (it == old_members.end() || it->second != value) obj->Set(key, value);
        }
        // A member encoded before but not after was dropped by the callback, so it leaves the body
        // too.
        for (const auto& [key, value] : old_members) {
          if (!new_members.count(key)) obj->Remove(key);
        }
        return answer(obj->Text());
      });
}

}  // namespace agent::velkor
