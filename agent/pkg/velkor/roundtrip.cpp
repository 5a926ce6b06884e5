// ToRoundTripper and its response writer.
#include <condition_variable>
#include <exception>
#include <mutex>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/http/status.h"
#include "base/task.h"

namespace agent::velkor {

namespace {

// What the handler task hands to the waiting round trip. Per round trip, so
// no lock is shared between requests.
struct Exchange {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool header_set = false;
  int status = 0;
  base::http::Header header;
  bool ended = false;
  bool ctx_done = false;
  base::Error failure;  // what escaped the handler before its header
};

std::string FailureText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The request the handler serves: a copy of its own, since the handler (its
// router, for one) writes to the request while the caller still reads the
// original; in the form a server gives it: the client form's absolute URL
// becomes the path and query, its host the Host, and there is always a body.
// The copy is shallow: header and URL are copied, the body is shared.
RequestPtr ServerForm(const RequestPtr& req) {
  auto r = std::make_shared<base::http::Request>(*req);
  if (r->url.IsAbs()) {
    if (r->host.empty()) r->host = r->url.HostPort();
    r->request_uri = r->url.RequestURI();
    base::url::URL u;
    u.path = r->url.path;
    u.raw_path = r->url.raw_path;
    u.raw_query = r->url.raw_query;
    r->url = std::move(u);
  }
  if (!r->body) {
    r->body = base::http::EmptyBody();
    r->content_length = 0;
  }
  return r;
}

// The answer of a handler that gives one on the caller's task, with escapes
// reported as the handler's task reports them; nothing when h serves this
// request through ServeHTTP.
std::optional<base::Result<ResponsePtr>> AnswerHere(RoundTripHandler& h, const RequestPtr& original) {
  try {
    auto answer = h.Answer(ServerForm(original));
    if (answer && *answer) {
      auto& resp = **answer;
      resp->request = original;
      if (resp->status_text.empty()) resp->status_text = base::http::StatusText(resp->status);
    }
    return answer;
  } catch (const base::http::AbortHandler&) {
    return base::Result<ResponsePtr>(base::New("request failed"));
  } catch (...) {
    std::string what = FailureText(std::current_exception());
    logs::Logger().Error("Recovered from panic in Velkor API middleware", "error", what);
    return base::Result<ResponsePtr>(base::Errorf("handler panicked: {}", what));
  }
}

}  // namespace

ResponseWriterAdapter::ResponseWriterAdapter(std::shared_ptr<base::PipeWriter> w,
                                             std::function<void(int, const base::http::Header&)> on_header)
    : writer(std::move(w)), on_header_(std::move(on_header)) {}

void ResponseWriterAdapter::WriteHeader(int code) {
  if (headerSet) return;
  headerSet = true;
  status_ = code;
  on_header_(code, header);
}

base::Result<size_t> ResponseWriterAdapter::Write(const char* p, size_t n) {
  if (!headerSet) WriteHeader(200);
  return writer->Write(p, n);
}

base::Error ResponseWriterAdapter::Flush() { return base::Error(); }

base::Result<base::net::StreamPtr> ResponseWriterAdapter::Hijack() {
  return base::New("http: Hijack not supported by the middleware response writer");
}

RoundTripperPtr ToRoundTripper(HandlerPtr h) {
  auto here = std::dynamic_pointer_cast<RoundTripHandler>(h);
  return base::http::MakeRoundTripper([h, here](const RequestPtr& original) -> base::Result<ResponsePtr> {
    // Read here only: the handler's task changes its own copy.
    const base::Context ctx = original->ctx;
    if (here && !ctx.Err()) {
      if (auto answer = AnswerHere(*here, original)) return std::move(*answer);
    }
    RequestPtr req = ServerForm(original);
    auto [reader, writer] = base::Pipe();
    auto ex = std::make_shared<Exchange>();

    auto resp = std::make_shared<base::http::Response>();
    resp->request = original;
    resp->body = reader;

    // A request whose client has already gone is answered at once, without
    // running the rest of the chain (whose own answer would race the end).
    if (ctx.Err()) {
      writer->Close().Ignore();
      resp->status = 504;
      resp->status_text = base::http::StatusText(504);
      return resp;
    }

    auto started = base::TryGo(
        [h, req, writer = writer, ex] {
          ResponseWriterAdapter w(writer, [ex](int status, const base::http::Header& header) {
            std::lock_guard lk(ex->mu);
            ex->header_set = true;
            ex->status = status;
            ex->header = header;  // the handler's map stays its own
            ex->cv.notify_all();
          });
          base::Error failure;
          try {
            h->ServeHTTP(w, *req);
          } catch (const base::http::AbortHandler&) {
            // The handler abandoned its answer on purpose: what it sent stands.
          } catch (...) {
            std::string what = FailureText(std::current_exception());
            logs::Logger().Error("Recovered from panic in Velkor API middleware", "error", what);
            failure = base::Errorf("handler panicked: {}", what);
          }
          // A failure after the header cuts the body short: the reader sees an
          // error, not a clean end.
          writer->CloseWithError(failure).Ignore();
          std::lock_guard lk(ex->mu);
          ex->ended = true;
          ex->failure = failure;
          ex->cv.notify_all();
        },
        "velkor-roundtrip");
    if (!started) {
      // This one request fails; the chain goes on serving others.
      writer->Close().Ignore();
      reader->Close().Ignore();
      return base::Wrap(started.error(), "serve the request");
    }

    auto unregister = base::AfterFunc(ctx, [ex] {
      std::lock_guard lk(ex->mu);
      ex->ctx_done = true;
      ex->cv.notify_all();
    });
    std::unique_lock lk(ex->mu);
    ex->cv.wait(lk, [&] { return ex->header_set || ex->ended || ex->ctx_done; });
    bool header_set = ex->header_set;
    bool ctx_done = ex->ctx_done;
    base::Error failure = ex->failure;
    if (header_set) {
      resp->status = ex->status;
      resp->header = ex->header;
    }
    lk.unlock();
    unregister();

    if (header_set) {
      resp->status_text = base::http::StatusText(resp->status);
      auto cl = resp->header.Get("Content-Length");
      if (!cl.empty()) {
        try {
          resp->content_length = std::stoll(cl);
        } catch (...) {
        }
      }
      return resp;
    }
    if (ctx_done) {
      resp->status = 504;
      resp->status_text = base::http::StatusText(504);
      return resp;
    }
    reader->Close().Ignore();
    if (failure) return failure;
    return base::New("request failed");
  });
}

}  // namespace agent::velkor
