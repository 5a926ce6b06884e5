/*
 * Opens the engine's event stream and passes its records to the caller over channels.
 * Client::Events starts a task that builds the query, sends the request and decodes the body in a
 * loop, and it returns only when the request has been answered or has failed. Whatever ends the
 * task, one error goes to the second channel, which is then closed. The message channel stays
 * open, so a caller has to watch both.
 */
#include "engine/client/events.h"

#include "base/json/stream.h"
#include "base/task.h"
#include "engine/api/types/events/timestamp.h"
#include "engine/api/types/filters/args.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace events = api::types::events;

base::Result<base::url::Values> buildEventsQueryParams(std::string_view version, const events::ListOptions& options) {
  // One reference for both, so "since 1h until 10m" spans 50 minutes exactly.
  const base::Time ref = base::RealClock().Now();
  base::url::Values query;
  if (!options.Since.empty()) {
    auto ts = events::GetTimestamp(options.Since, ref);
    if (!ts) return ts.error();
    query.Set("since", *ts);
  }
  if (!options.Until.empty()) {
    auto ts = events::GetTimestamp(options.Until, ref);
    if (!ts) return ts.error();
    query.Set("until", *ts);
  }
  if (options.Filters.Len() > 0) {
    auto f = api::types::filters::ToParamWithVersion(version, options.Filters);
    if (!f) return f.error();
    query.Set("filters", *f);
  }
  return query;
}

std::pair<base::Chan<events::Message>, base::Chan<base::Error>> Client::Events(const base::Context& ctx,
                                                                              const events::ListOptions& options) {
  auto messages = base::MakeChan<events::Message>();
  // Room for the one error, so the task never blocks on reporting its end.
  auto errs = base::MakeChan<base::Error>(1);
  auto started = base::MakeChan<base::Unit>();

  // The task holds the client through self and has its own copies of ctx and options, so it can
  // outlive the caller's references.
  base::Go(
      [self = shared_from_this(), ctx, options, messages, errs, started] {
        // Runs once when the stream opens and again from finish, hence the check before closing.
        auto start = [&] {
          if (!started.Closed()) started.Close().Ignore();
        };
        auto finish = [&](base::Error err) {
          start();
          errs.Send(std::move(err)).Ignore();
          errs.Close().Ignore();
        };

        auto query = buildEventsQueryParams(self->ClientVersion(), options);
        if (!query) return finish(query.error());
        ServerResponse r = self->get(ctx, "/events", *query);
        if (r.err) {
          // A failed request may still carry a response, whose body has to be closed here.
          if (r.resp) r.resp->body->Close().Ignore();
          return finish(r.err);
        }
        base::http::BodyPtr body = r.resp->body;
        base::json::Decoder dec(*body);
        start();

        for (;;) {
          if (auto err = ctx.Err()) {
            body->Close().Ignore();
            return finish(err);
          }
          events::Message msg;
          if (auto err = dec.Decode(&msg)) {
            body->Close().Ignore();
            return finish(err);
          }
          // Stays false when the context ends first, which frees a task whose reader has gone
          // away.
          bool taken = false;
          base::Select(base::OnSend(messages, std::move(msg), [&](base::Error) { taken = true; }),
                       base::OnDone(ctx));
          if (!taken) {
            body->Close().Ignore();
            return finish(ctx.Err());
          }
        }
      },
      "engine-events");

  started.Recv();
  return {messages, errs};
}

}  // namespace engine::client
