// A container's resource statistics, as the engine's stream of JSON
// documents (decoded by the caller).
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/response.h"

namespace engine::client {

namespace container = api::types::container;

namespace {

// The answer's body as the statistics reader owns it.
class StatsBody : public base::ReadCloser {
 public:
  explicit StatsBody(base::http::BodyPtr body) : body_(std::move(body)) {}
  base::Result<size_t> Read(char* p, size_t n) override { return body_->Read(p, n); }
  base::Error Close() override { return body_->Close(); }

 private:
  base::http::BodyPtr body_;
};

base::Result<container::StatsResponseReader> statsRequest(Client& cli, const base::Context& ctx,
                                                          std::string_view containerID,
                                                          const base::url::Values& query) {
  auto id = trimID("container", containerID);
  if (!id) return id.error();
  ServerResponse r = cli.get(ctx, "/containers/" + *id + "/stats", query);
  // Only a failed request is closed here. On success the body has to stay open, because the reader
  // returned below still draws from it.
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  container::StatsResponseReader out;
  // Comes from the answer's header, so the caller has it before decoding the first document.
  out.OSType = r.resp->header.Get("Ostype");
  // From here on the stream is the caller's: Read and Close pass straight through to the body, and
  // nothing in this function closes it, so the caller must call Close when done.
  out.Body = std::make_unique<StatsBody>(r.resp->body);
  return out;
}

}  // namespace

base::Result<container::StatsResponseReader> Client::ContainerStats(const base::Context& ctx,
                                                                    std::string_view containerID, bool stream) {
  base::url::Values query;
  // Sent in both cases, so false goes out as stream=0 and not as a missing parameter.
  query.Set("stream", stream ? "1" : "0");
  return statsRequest(*this, ctx, containerID, query);
}

base::Result<container::StatsResponseReader> Client::ContainerStatsOneShot(const base::Context& ctx,
                                                                           std::string_view containerID) {
  base::url::Values query;
  // The request differs from ContainerStats with stream set to false only by the added one-shot=1.
  query.Set("stream", "0");
  query.Set("one-shot", "1");
  return statsRequest(*this, ctx, containerID, query);
}

}  // namespace engine::client
