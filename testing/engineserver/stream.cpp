/*
 * Lets a test write a response body from its own task while the server's handler waits.
 * StreamRoute::Serve sends the head, queues a StreamedAnswer for Next and blocks in
 * StreamedAnswer::Serve until End is called or the request's context is done. mu_ guards the
 * writer between the two tasks.
 */
#include "testing/engineserver/stream.h"

#include "base/context.h"

namespace testing::engineserver {

StreamedAnswer::StreamedAnswer(RecordedRequest request, base::http::ResponseWriter* w)
    : request_(std::move(request)), w_(w) {}

base::Error StreamedAnswer::Write(std::string_view chunk) {
  std::lock_guard<std::mutex> lk(mu_);
  if (over_ || !w_) return base::New("engineserver: the streamed answer is over");
  if (auto n = w_->Write(chunk); !n) return n.error();
  return w_->Flush();
}

void StreamedAnswer::End() {
  if (!end_.Closed()) end_.Close().Ignore();
}

void StreamedAnswer::Serve(const base::Context& request_ctx) {
  base::Select(base::OnRecv(end_), base::OnDone(request_ctx));
  {
    // The writer is the handler's; it must not be touched once it returns.
    std::lock_guard<std::mutex> lk(mu_);
    // A Write under way holds mu_, so this point is reached after it finishes; later ones see
    // over_ and fail.
    w_ = nullptr;
    over_ = true;
  }
  // Closed last, so whoever waited on Done finds Write failing.
  done_.Close().Ignore();
}

base::Result<std::shared_ptr<StreamedAnswer>> StreamRoute::Next(base::Duration timeout) {
  std::shared_ptr<StreamedAnswer> got;
  base::Select(base::OnRecv(arrived_, [&](std::shared_ptr<StreamedAnswer> a) { got = std::move(a); }),
               base::OnRecv(base::RealClock().After(timeout)));
  if (!got) return base::New("engineserver: no request on the stream route in time");
  return got;
}

void StreamRoute::Serve(base::http::ResponseWriter& w, base::http::Request& r, const RecordedRequest& rec) {
  for (const auto& f : head_.header.fields()) w.Header().SetValues(f.key, f.values);
  w.WriteHeader(head_.status);
  if (!head_.body.empty()) w.Write(head_.body).error().Ignore();
  // The client sees the status and header before the test writes anything.
  w.Flush().Ignore();
  auto a = std::make_shared<StreamedAnswer>(rec, &w);
  arrived_.Send(a).Ignore();
  a->Serve(r.ctx);
}

}  // namespace testing::engineserver
