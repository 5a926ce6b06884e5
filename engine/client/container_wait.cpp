// Waiting for a container: the request, then a task that reads the one
// answer and hands it to the caller.
#include "engine/client/container_wait.h"

#include "base/json/errors.h"
#include "base/json/stream.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"

namespace engine::client {

namespace container = api::types::container;

namespace {

// Keeps a copy of everything read through it.
class TeeReader : public base::Reader {
 public:
  explicit TeeReader(base::Reader& src) : src_(src) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    auto got = src_.Read(p, n);
    if (got) seen_.append(p, *got);
    return got;
  }
  const std::string& seen() const { return seen_; }

 private:
  base::Reader& src_;
  std::string seen_;
};

// What an answer that is not JSON may add to the message.
constexpr size_t kMaxWaitErrorTail = 2048;

// One WaitResponse from the body; for an answer that is no JSON at all (a
// proxy's or an old engine's text) the text itself, which says more than
// the syntax error.
std::pair<container::WaitResponse, base::Error> decodeWaitAnswer(base::Reader& body) {
  TeeReader tee(body);
  base::json::Decoder dec(tee);
  container::WaitResponse w;
  base::Error err = dec.Decode(&w);
  if (err && base::As<base::json::SyntaxError>(err)) {
    char buf[512];
    size_t more = 0;
    while (more < kMaxWaitErrorTail) {
      auto n = tee.Read(buf, std::min(sizeof buf, kMaxWaitErrorTail - more));
      if (!n) break;
      more += *n;
    }
    err = base::New(tee.seen());
  }
  return {std::move(w), std::move(err)};
}

// Hands v over on ch unless ctx ends first; true when it was taken.
template <typename T>
bool deliver(const base::Chan<T>& ch, T v, const base::Context& ctx) {
  bool taken = false;
  base::Select(base::OnSend(ch, std::move(v), [&](base::Error err) { taken = !err; }), base::OnDone(ctx));
  return taken;
}

}  // namespace

WaitChannels containerWait(Client& cli, const base::Context& ctx, std::string_view containerID,
                           std::string_view condition) {
  WaitChannels w{base::MakeChan<container::WaitResponse>(), base::MakeChan<base::Error>(1), {}};

  auto id = trimID("container", containerID);
  if (!id) {
    w.errs.Send(id.error()).Ignore();
    return w;
  }
  if (auto err = cli.checkVersion(ctx)) {
    w.errs.Send(err).Ignore();
    return w;
  }
  const std::string path = "/containers/" + *id + "/wait";

  if (api::types::versions::LessThan(cli.ClientVersion(), "1.30")) {
    // Older engines know no condition; the request goes out on the task,
    // and both channels wait for their reader.
    w.errs = base::MakeChan<base::Error>();
    w.task = base::Go(
        [self = cli.shared_from_this(), ctx, path, result = w.result, errs = w.errs] {
          ServerResponse r = self->post(ctx, path, {}, nullptr);
          if (r.err) {
            ensureReaderClosed(r.resp);
            deliver(errs, r.err, ctx);
            return;
          }
          auto [resp, err] = decodeWaitAnswer(*r.resp->body);
          r.resp->body->Close().Ignore();
          if (err) {
            deliver(errs, err, ctx);
          } else {
            deliver(result, std::move(resp), ctx);
          }
        },
        "engine-container-wait");
    return w;
  }

  base::url::Values query;
  if (!condition.empty()) query.Set("condition", std::string(condition));
  ServerResponse r = cli.post(ctx, path, query, nullptr);
  if (r.err) {
    ensureReaderClosed(r.resp);
    w.errs.Send(r.err).Ignore();
    return w;
  }
  w.task = base::Go(
      [resp = r.resp, ctx, result = w.result, errs = w.errs] {
        auto [answer, err] = decodeWaitAnswer(*resp->body);
        // Nothing follows the answer; closing without draining cannot hang
        // on an engine that keeps the stream open, and the connection is
        // not held while the task waits for its reader.
        resp->body->Close().Ignore();
        if (err) {
          errs.Send(err).Ignore();  // room for one: never blocks
          return;
        }
        // A caller that gave up reads neither channel: once its context
        // ends, the task leaves that error behind and ends.
        if (!deliver(result, std::move(answer), ctx)) (void)errs.TrySend(ctx.Err());
      },
      "engine-container-wait");
  return w;
}

std::pair<base::Chan<container::WaitResponse>, base::Chan<base::Error>> Client::ContainerWait(
    const base::Context& ctx, std::string_view containerID, std::string_view condition) {
  WaitChannels w = containerWait(*this, ctx, containerID, condition);
  return {w.result, w.errs};
}

}  // namespace engine::client
