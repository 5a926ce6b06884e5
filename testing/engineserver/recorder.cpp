/*
 * Turns a request into a plain record and keeps such records, in the order they were added, behind
 * one mutex.
 */
#include "testing/engineserver/recorder.h"

namespace testing::engineserver {

namespace {

bool IsVersion(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  for (char c : s) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

RecordedRequest Record(const base::http::Request& req, std::string body) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.url.path;
  r.route = r.path;
  // "/v1.44/containers/abc/json" gives version "1.44" and route "/containers/abc/json"; "/v1.44"
  // alone gives route "/". "/version" stays whole, because "ersion" does not start with a digit.
  if (r.path.size() > 2 && r.path.compare(0, 2, "/v") == 0) {
    size_t end = r.path.find('/', 2);
    std::string_view v = std::string_view(r.path).substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (IsVersion(v)) {
      r.version = std::string(v);
      r.route = end == std::string::npos ? "/" : r.path.substr(end);
    }
  }
  r.raw_query = req.url.raw_query;
  r.query = base::url::ParseQueryLenient(r.raw_query);
  r.host = req.host;
  r.header = req.header;
  r.body = std::move(body);
  return r;
}

void Recorder::Add(RecordedRequest r) {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.push_back(std::move(r));
}

// Returns a copy, so the caller can walk it while server tasks add more.
std::vector<RecordedRequest> Recorder::All() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

}  // namespace testing::engineserver
