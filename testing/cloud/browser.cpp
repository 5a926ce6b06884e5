/*
 * Plays a browser for tests: Visit calls Fetch in a loop and feeds each hop's Location back in as
 * the next url, which works because the constructor keeps the client from following redirects
 * itself.
 */
#include "testing/cloud/browser.h"

#include "base/http/transport.h"
#include "base/io.h"

namespace testing::cloud {

TestBrowser::TestBrowser() : client_(std::make_shared<base::http::Transport>()) {
  client_.check_redirect = [](base::http::Request&, const std::vector<base::http::RequestPtr>&) {
    return base::http::ErrUseLastResponse();
  };
  client_.timeout = std::chrono::seconds(60);
}

base::Result<Hop> TestBrowser::Fetch(const std::string& url, const std::string& method) const {
  auto req = base::http::NewRequest(base::Background(), method, url);
  if (!req) return req.error();
  auto resp = client_.Do(*req);
  if (!resp) return resp.error();
  Hop hop;
  hop.method = method;
  hop.url = url;
  hop.status = (*resp)->status;
  hop.header = (*resp)->header;
  hop.location = (*resp)->header.Get("Location");
  // The read result is checked after Close, so the body is closed on a failed read too.
  auto body = base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  if (!body) return body.error();
  hop.body = std::move(*body);
  return hop;
}

base::Result<std::vector<Hop>> TestBrowser::Visit(const std::string& url) const {
  std::vector<Hop> hops;
  std::string next = url;
  // Eleven rounds: the first page and ten redirects. If the eleventh answer redirects too, the
  // error below is returned and the hops are dropped.
  for (int i = 0; i <= 10; ++i) {
    auto hop = Fetch(next);
    if (!hop) return hop.error();
    hops.push_back(*hop);
    if (hop->status < 300 || hop->status > 399 || hop->location.empty()) return hops;
    next = hop->location;
  }
  return base::New("test browser: stopped after 10 redirects");
}

}  // namespace testing::cloud
