/*
 * Rewrites labelled container creates so that equal requests share one running container, and
 * turns a start of a running container into a success. A create is fingerprinted from its body as
 * it came, then its labels and HostConfig are edited. InFlight gives one caller per fingerprint
 * the turn to look for a running match and, failing that, to create; the others wait for its id.
 * An error on the way makes the middleware restore the first body and pass the call on. The shared
 * state is the InFlight table, owned by the Detacher that the create handler keeps alive.
 */
#include "agent/pkg/velkor/detached.h"

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "base/crypto.h"
#include "base/json/codec.h"
#include "base/json/output.h"
#include "base/strings.h"
#include "base/json/value.h"
#include "engine/api/types/container/container.h"
#include "engine/api/types/container/create.h"
#include "engine/api/types/container/options.h"
#include "engine/api/types/filters/args.h"

namespace agent::velkor {

namespace {

namespace types = engine::api::types;

// Both spellings are dropped in two places that must agree: from the fingerprint in hash() and
// from the container made in handleDetach.
const char* const kSessionLabels[] = {"org.quorvane.sessionId", "org.quorvane.session-id"};

// Invalid UTF-8 as the engine's client decodes it: each bad byte U+FFFD.
std::string ValidUTF8(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = base::DecodeUTF8(p + i, s.size() - i, &r);
    // The length tells a bad byte from a real U+FFFD in the text: the real one is three bytes long
    // and is copied as it is. The bytes 'a', 0xFF, 'b' become 'a', EF BF BD, 'b'.
    if (r == base::kRuneError && n == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// The canonical text of the fingerprint.
base::Error WriteCanonical(const base::json::Value& v, std::string* out) {
  using T = base::json::Value::Type;
  switch (v.type()) {
    case T::kNull:
      *out += "null";
      return base::Error();
    case T::kBool:
      *out += v.AsBool() ? "true" : "false";
      return base::Error();
    case T::kNumber: {
      double d = v.AsDouble();
      // JSON has no text for infinity. The error goes up through hash(), and the create is then
      // passed on as it came.
      if (!std::isfinite(d)) return base::New("json: number " + v.NumberLiteral() + " out of range");
      *out += base::json::FormatFloat(d, 64);
      return base::Error();
    }
    case T::kString:
      base::json::AppendQuoted(out, ValidUTF8(v.AsString()), true);
      return base::Error();
    case T::kArray: {
      *out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) *out += ',';
        first = false;
        if (auto err = WriteCanonical(e, out)) return err;
      }
      *out += ']';
      return base::Error();
    }
    case T::kObject: {
      // Keys of the parsed form: equal after the UTF-8 repair, the last wins.
      std::map<std::string, const base::json::Value*> sorted;
      for (const auto& [k, e] : v.AsObject()) sorted[ValidUTF8(k)] = &e;
      *out += '{';
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) *out += ',';
        first = false;
        base::json::AppendQuoted(out, k, true);
        *out += ':';
        if (auto err = WriteCanonical(*e, out)) return err;
      }
      *out += '}';
      return base::Error();
    }
  }
  return base::Error();
}

// Detached creates under way, by fingerprint: a later create with the same
// fingerprint waits for the first one and takes the container it made.
class InFlight {
 public:
  // Shared by the table and the waiters, so a waiter can still read the id after Finish has taken
  // the entry out of the table.
  struct Entry {
    std::mutex mu;  // guards done and id
    std::condition_variable cv;
    bool done = false;
    std::string id;  // the container the first create made; empty when it made none
  };

  // The entry to wait on, or null when the caller is the first (it then
  // must call Finish).
  std::shared_ptr<Entry> Join(const std::string& hash) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(hash);
    if (it != entries_.end()) return it->second;
    // The first caller leaves an entry for the others but gets null itself, which is how it learns
    // that it has the turn.
    entries_[hash] = std::make_shared<Entry>();
    return nullptr;
  }

  // Ends the turn and hands the id to the waiters. The entry leaves the table before it is marked
  // done, so a create that comes later gets a turn of its own instead of an old result. The
  // table's lock is released before the entry's is taken, so the two are not held together.
  void Finish(const std::string& hash, std::string id) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(hash);
      if (it == entries_.end()) return;
      e = it->second;
      entries_.erase(it);
    }
    std::lock_guard lk(e->mu);
    e->done = true;
    e->id = std::move(id);
    e->cv.notify_all();
  }

  // Waits until e is done or ctx ends; the id, or "" when there is none.
  static std::string Wait(const std::shared_ptr<Entry>& e, const base::Context& ctx) {
    // The condition variable does not watch ctx, so its end has to wake the waiter. Taking the
    // lock first keeps the wake-up from falling between the waiter's check and its sleep. The
    // callback holds its own share of e.
    auto unregister = base::AfterFunc(ctx, [e] {
      std::lock_guard lk(e->mu);
      e->cv.notify_all();
    });
    std::unique_lock lk(e->mu);
    e->cv.wait(lk, [&] { return e->done || ctx.Err(); });
    std::string id = e->done ? e->id : "";
    // The callback locks the same mutex. Were unregister to wait for a callback already running,
    // holding the lock here would deadlock.
    lk.unlock();
    unregister();
    return id;
  }

 private:
  std::mutex mu_;  // guards entries_ (detached creates only)
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Looks for a running container that carries the fingerprint label; an empty string means none,
// which is not an error. The query enters at next, so it does not pass through the create handler
// again.
base::Result<std::string> findDetachedContainerID(const base::Context& ctx, const RoundTripperPtr& next,
                                                  const std::string& fingerprint) {
  auto cli = NewChainClient(next, true);
  if (!cli) return base::Wrap(cli.error(), "failed to create Velkor client");
  types::container::ListOptions opts;
  // One match is enough, since whichever is listed first is reused.
  opts.Limit = 1;
  opts.Filters.Add("label", std::string(kContainerHashLabel) + "=" + fingerprint);
  opts.Filters.Add("status", "running");
  auto [list, err] = (*cli)->ContainerList(ctx, opts);
  (*cli)->Close().Ignore();
  if (err) return base::Wrap(err, "failed to list containers");
  return list.empty() ? std::string() : list.front().ID;
}

// Builds the same 201 answer a real create gives, so the client goes on as usual; the warning is
// what marks the container as reused.
ResponsePtr Reused(const RequestPtr& req, const std::string& id) {
  types::container::CreateResponse body;
  body.ID = id;
  body.Warnings = std::vector<std::string>{"QXD={\"detached\": true}"};
  auto resp = std::make_shared<base::http::Response>();
  resp->request = req;
  resp->status = 201;
  resp->status_text = "Created";
  resp->header.Set("Content-Type", "application/json");
  auto text = base::json::Marshal(body);
  return ReplaceBody(resp, text ? *text : "{}");
}

// The id in a create answer, read without losing the answer: the body is
// small and put back as it came.
std::string CreatedID(const ResponsePtr& resp) {
  // Another status carries no new container. A refused create thus yields "", and the waiters take
  // a turn of their own.
  if (resp->status != 201 && resp->status != 200) return "";
  auto all = base::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  if (!all) {
    resp->body = base::http::StringBody("");
    return "";
  }
  types::container::CreateResponse created;
  bool ok = !base::json::Unmarshal(*all, &created);
  resp->body = base::http::StringBody(std::move(*all));
  return ok ? created.ID : "";
}

// One instance serves the creates of one middleware, so creates are serialised within that
// middleware and not across several.
class Detacher {
 public:
  // The answer to a detached create, or an error for which the call goes on
  // as it came.
  base::Result<ResponsePtr> handleDetach(const RequestPtr& req, const RoundTripperPtr& next) {
    auto log = logs::Logger();
    auto read = ReadBodyAndRestore(*req);
    if (!read) return base::Wrap(read.error(), "failed to read container create request");
    const std::string& body = **read;
    auto obj = ObjectEdit::Parse(body);
    if (!obj) return base::Wrap(obj.error(), "failed to decode container create request");
    auto raw_labels = obj->Get("Labels");
    std::optional<ObjectEdit> labels;
    // "Labels" that is null or not an object counts as absent, which ends in the error below and
    // an unchanged create.
    if (raw_labels && !raw_labels->empty() && raw_labels->front() == '{') {
      auto l = ObjectEdit::Parse(*raw_labels);
      if (l) labels = std::move(*l);
    }
    if (!labels) return base::New("failed because labels are not present in container create request");
    // The label's presence decides, not its value: "false" or an empty value asks for a detached
    // container too.
    if (!labels->Get(kDetachedLabel)) {
      log.Trace("No detached label found in container create request. Continuing with the normal flow");
      return next->RoundTrip(req);
    }
    log.Trace("Detached label found in container create request");
    // Taken from the body before the edits below. A later equal request arrives without those
    // edits, so hashing the edited text would not match it.
    auto fingerprint = hash(body);
    if (!fingerprint) return base::Wrap(fingerprint.error(), "failed to calculate container hash");
    log.Trace("Container hash calculated", "hash", *fingerprint);

    if (labels->Get(kRemovableLabel)) {
      log.Trace("Removing removable marker from container create request");
      labels->Remove(kRemovableLabel);
    }
    for (const char* l : kSessionLabels) labels->Remove(l);
    // This is the label findDetachedContainerID filters on; without it the container could not be
    // found again.
    labels->SetString(kContainerHashLabel, *fingerprint);
    // The edits work on the text, so members left alone keep their place and digits: a Memory of
    // 1152921504606846976 goes out exactly as written.
    obj->Set("Labels", labels->Text());

    auto raw_host = obj->Get("HostConfig");
    // A missing or null HostConfig fails here, before Join, so no turn has been taken and no
    // Finish is owed. Keep checks that can fail above Join.
    if (!raw_host || raw_host->empty() || raw_host->front() != '{') {
      return base::New("failed to read container create request");
    }
    auto host = ObjectEdit::Parse(*raw_host);
    if (!host) return base::New("failed to read container create request");
    // Replaces whatever value the client sent.
    host->Set("AutoRemove", "true");
    obj->Set("HostConfig", host->Text());

    // One create per fingerprint at a time; the others take its container.
    auto waiting = inflight_.Join(*fingerprint);
    if (waiting) {
      std::string id = InFlight::Wait(waiting, req->ctx);
      if (!id.empty()) {
        log.Trace("Found container with matching hash", "hash", *fingerprint, "container_id", id);
        return Reused(req, id);
      }
      // The first one made nothing: look and create as if alone, again
      // under the fingerprint's turn.
      return handleDetach(req, next);
    }
    // From here the caller holds the turn, and each return has to call finish first, or later
    // creates with this fingerprint would wait for an entry that is not completed. finish reads
    // made when it is called, so made must be set before it.
    std::string made;
    auto finish = [&] { inflight_.Finish(*fingerprint, made); };
    auto found = findDetachedContainerID(req->ctx, next, *fingerprint);
    if (!found) {
      finish();
      return base::Wrap(found.error(), "failed to look up for a detached container");
    }
    if (!found->empty()) {
      log.Trace("Found container with matching hash", "hash", *fingerprint, "container_id", *found);
      made = *found;
      finish();
      return Reused(req, *found);
    }
    log.Trace("No container found with matching hash. Creating the detached container for first time", "hash",
              *fingerprint);
    // Sends the edited body. The request is changed from here on, which is why the middleware
    // keeps the first body.
    SetBody(*req, obj->Text());
    auto resp = next->RoundTrip(req);
    if (resp) made = CreatedID(*resp);
    finish();
    return resp;
  }

 private:
  InFlight inflight_;
};

}  // namespace

base::Result<std::string> hash(const std::string& body) {
  base::json::Value v;
  if (auto err = base::json::Unmarshal(body, &v)) return base::Wrap(err, "failed to read container create request");
  // The parsed copy is changed, not the caller's body. "Labels" of another type is left in and
  // hashed as it stands.
  if (auto* labels = v.Find("Labels"); labels && labels->IsObject()) {
    auto& obj = labels->MutableObject();
    for (const char* l : kSessionLabels) obj.erase(l);
    obj.erase(kRemovableLabel);
  }
  std::string text;
  if (auto err = WriteCanonical(v, &text)) return base::Wrap(err, "failed to calculate hash");
  // The newline is part of the hashed text; dropping it would change the fingerprints.
  text += '\n';
  return base::SHA256Hex(text);
}

Middleware NewDetachedContainersMiddleware() {
  auto detacher = std::make_shared<Detacher>();
  auto create = NewAPIMiddleware(
      Route("POST", "/containers/create"),
      [detacher](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        // The body as it came, to pass the call on unchanged after a failure.
        auto original = ReadBodyAndRestore(*req);
        if (!original) return base::Wrap(original.error(), "failed to read container create request");
        auto resp = detacher->handleDetach(req, next);
        if (resp) return resp;
        logs::Logger().Warn("Failed to handle detached container", "err", resp.error());
        // handleDetach may already have put the edited body in place before it failed, so the one
        // that came is set again.
        SetBody(*req, **original);
        return next->RoundTrip(req);
      });
  auto start = NewAPIMiddleware(Route("POST", "/containers/{container}/start"),
                                [](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
                                  auto resp = next->RoundTrip(req);
                                  // The engine answers 304 when the container already runs. A
                                  // client given a reused container will usually start it next,
                                  // and this lets that start succeed; other statuses pass as they
                                  // are.
                                  if (resp && (*resp)->status == 304) {
                                    (*resp)->status = 200;
                                    (*resp)->status_text = "OK";
                                  }
                                  return resp;
                                });
  return NewMiddlewareChain({create, start});
}

}  // namespace agent::velkor
