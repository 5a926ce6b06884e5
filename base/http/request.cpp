#include "base/http/request.h"

#include <cstring>

#include "base/http/header.h"
#include "base/url/escape.h"

namespace base::http {

namespace {

// The usual target, "/path?query" with a path that needs no decoding, into
// an empty URL: what the URL parser gives for it, without its passes and
// copies. False, with out untouched, for anything else.
bool ParsePlainOriginForm(std::string_view target, url::URL* out) {
  if (target.empty() || target[0] != '/') return false;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!url::KeepsAll(path, url::Encoding::kPath) || url::HasControlByte(query)) return false;
  out->path.assign(path);
  if (q != std::string_view::npos) {
    if (query.empty()) out->force_query = true;
    else out->raw_query.assign(query);
  }
  return true;
}

class BytesBody : public ReadCloser {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ >= s_->size()) return ErrEOF();
    size_t k = std::min(n, s_->size() - pos_);
    std::memcpy(p, s_->data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }
  const std::shared_ptr<const std::string>& data() const { return s_; }
  bool untouched() const { return pos_ == 0; }

 private:
  std::shared_ptr<const std::string> s_;
  size_t pos_ = 0;
};

class NoBody : public ReadCloser {
 public:
  Result<size_t> Read(char*, size_t n) override {
    if (n == 0) return size_t{0};
    return ErrEOF();
  }
  Error Close() override { return Error(); }
};

}  // namespace

BodyPtr StringBody(std::string s) {
  return std::make_shared<BytesBody>(std::make_shared<const std::string>(std::move(s)));
}

// One per thread: it holds no state, and every answer without a body
// would otherwise allocate its own (one for the process would put every
// task on the same count).
BodyPtr EmptyBody() {
  thread_local const BodyPtr b = std::make_shared<NoBody>();
  return b;
}

bool ValidMethod(std::string_view method) { return ValidHeaderFieldName(method); }

Result<RequestPtr> NewRequest(const Context& ctx, std::string method, std::string_view raw_url, BodyPtr body,
                              int64_t content_length) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Errorf("net/http: invalid method {}", Quote(method));
  auto req = std::make_shared<Request>();
  if (auto err = url::ParseInto(raw_url, &req->url)) return err;
  req->method = std::move(method);
  req->host = req->url.HostPort();
  req->ctx = ctx;
  req->trailer = std::make_shared<Header>();
  if (auto* b = dynamic_cast<BytesBody*>(body.get())) {
    auto data = b->data();
    req->content_length = static_cast<int64_t>(data->size());
    req->get_body = [data]() -> Result<BodyPtr> { return BodyPtr(std::make_shared<BytesBody>(data)); };
    // An empty body is no body, so nothing tells the server to expect one.
    if (data->empty()) body = nullptr;
  } else if (body) {
    req->content_length = content_length;
  } else {
    req->content_length = 0;
  }
  req->body = std::move(body);
  return req;
}

std::shared_ptr<const std::string> UnreadStringBody(const BodyPtr& body) {
  auto* b = dynamic_cast<BytesBody*>(body.get());
  if (!b || !b->untouched()) return nullptr;
  return b->data();
}

RequestPtr WithContext(const Request& r, const Context& ctx) {
  auto out = std::make_shared<Request>(r);
  out->ctx = ctx;
  return out;
}

Result<url::URL> ParseRequestTarget(std::string_view target) { return url::ParseRequestURI(target); }

Error ParseRequestTargetInto(std::string_view target, url::URL* out) {
  *out = url::URL();
  return ParseRequestTargetIntoEmpty(target, out);
}

Error ParseRequestTargetIntoEmpty(std::string_view target, url::URL* out) {
  if (ParsePlainOriginForm(target, out)) return Error();
  return url::ParseRequestURIInto(target, out);
}

}  // namespace base::http
