/*
 * Serves one file from disk over loopback HTTP and lets a test disturb single answers. Each file
 * request logs its range headers, takes the pending cut and shift under the lock, then reads the
 * file and builds a full or partial answer without holding it. The setters only leave values for a
 * later request to pick up. The handler runs on the server's tasks and reaches the state by plain
 * pointer, so the destructor stops the server before that state goes.
 */
#include "testing/imageserver/imageserver.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/net/listener.h"
#include "base/task.h"

namespace testing {

namespace {

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Half of the 64 hex digits, inside the double quotes that are part of an entity tag. The value
// depends on the content alone, so rewriting the same bytes keeps it.
std::string etagOf(const std::string& content) { return "\"" + base::SHA256Hex(content).substr(0, 32) + "\""; }

}  // namespace

struct ImageServer::Impl {
  std::string path;
  mutable std::mutex mu;  // guards cut, shift, digest, ranges and ifRanges
  int64_t cut = -1, shift = 0;
  std::optional<std::string> digest;
  std::vector<std::string> ranges, ifRanges;
  std::unique_ptr<base::http::Server> server;
  std::string addr;
  base::Task task;

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string target = r.url.path;
    if (target.size() > 7 && target.compare(target.size() - 7, 7, ".sha256") == 0) {
      std::optional<std::string> d;
      {
        std::lock_guard<std::mutex> lk(mu);
        d = digest;
      }
      if (!d) return base::http::WriteError(w, "no digest", 404);
      (void)w.Write(d->data(), d->size());
      return;
    }
    std::string range = r.header.Get("Range"), ifRange = r.header.Get("If-Range");
    int64_t cutAt, shiftBy;
    {
      // Logging and taking the one-shot settings share one lock, so of two requests at once only
      // one is cut. A request without Range leaves the shift for a later one; a request with Range
      // uses it up even if If-Range then drops the range.
      std::lock_guard<std::mutex> lk(mu);
      ranges.push_back(range);
      ifRanges.push_back(ifRange);
      cutAt = cut;
      cut = -1;
      shiftBy = range.empty() ? 0 : shift;
      if (!range.empty()) shift = 0;
    }
    auto data = base::fs::ReadFile(path);
    if (!data) return base::http::WriteError(w, "no image", 500);
    std::string etag = etagOf(*data), modified;
    if (auto st = base::fs::Stat(path)) modified = httpDate(st->st_mtime);
    w.Header().Set("ETag", etag);
    if (!modified.empty()) w.Header().Set("Last-Modified", modified);
    // A validator that no longer matches asks for the whole file.
    if (!ifRange.empty() && ifRange != etag && ifRange != modified) range.clear();
    int64_t size = int64_t(data->size()), from = 0;
    int status = 200;
    if (!range.empty()) {
      // Only the open-ended form is understood: "bytes=4096-" resumes at 4096, while "bytes=0-99"
      // gets 400.
      static const re2::RE2 re(R"(bytes=(\d+)-)");
      if (!re2::RE2::FullMatch(range, re, &from)) return base::http::WriteError(w, "bad range", 400);
      // A start equal to the size is refused too, as no byte is left to send; for an empty file
      // that refuses every start.
      if (from >= size) {
        w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
        return base::http::WriteError(w, "range not satisfiable", 416);
      }
      // With a size of 10000, an asked start of 4096 and a shift of 96, the body starts at 4000
      // and the header says "bytes 4000-9999/10000". A shift larger than the start stops at 0.
      from = std::max<int64_t>(0, from - shiftBy);
      status = 206;
      w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", from, size - 1, size));
    }
    w.Header().Set("Accept-Ranges", "bytes");
    w.Header().Set("Content-Length", std::to_string(size - from));
    w.WriteHeader(status);
    std::string_view body(data->data() + from, size_t(size - from));
    // The full length is already announced here, so the client can tell that the body is short. A
    // cut at or beyond the body's length has no effect, yet it is used up.
    if (cutAt >= 0 && cutAt < int64_t(body.size())) {
      (void)w.Write(body.data(), size_t(cutAt));
      w.Flush().Ignore();
      throw base::http::AbortHandler{};
    }
    (void)w.Write(body.data(), body.size());
  }
};

ImageServer::ImageServer(std::string path) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error("listen: " + l.error().Message());
  impl_->addr = (*l)->Address();
  // A shared pointer in the handler would form a cycle, as Impl owns the server that owns the
  // handler.
  auto* impl = impl_.get();
  impl_->server = std::make_unique<base::http::Server>(
      base::http::HandlerFunc([impl](base::http::ResponseWriter& w, base::http::Request& r) { impl->Serve(w, r); }));
  auto* srv = impl_->server.get();
  auto listener = *l;
  impl_->task = base::Go([srv, listener] { srv->Serve(listener).Ignore(); });
}

ImageServer::~ImageServer() {
  impl_->server->Close().Ignore();
  impl_->task.Wait();
  impl_->server.reset();
}

void ImageServer::CutFirstAfter(int64_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->cut = n;
}

void ImageServer::ShiftNextRange(int64_t n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->shift = n;
}

void ImageServer::PublishDigest(std::string text) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->digest = std::move(text);
}

std::string ImageServer::URL(const std::string& path) const { return "http://" + impl_->addr + path; }

std::string ImageServer::ETag() const {
  auto data = base::fs::ReadFile(impl_->path);
  return data ? etagOf(*data) : std::string();
}

std::vector<std::string> ImageServer::IfRanges() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ifRanges;
}

std::vector<std::string> ImageServer::Ranges() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->ranges;
}

int ImageServer::Requests() const { return int(Ranges().size()); }

}  // namespace testing
