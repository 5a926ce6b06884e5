// TestBrowser: what the user's browser does in a browser sign-in, for the
// URL opener of tests: it fetches a page, and follows each redirect with a
// request of its own, keeping every hop so a test can check the status and
// the address of each. It never uses a proxy.
//
//   testing::cloud::TestBrowser browser;
//   auto hops = browser.Visit(authorize_url);   // authorize > callback > page
//   EXPECT_EQ(hops->at(1).status, 302);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/header.h"
#include "base/result.h"

namespace testing::cloud {

// One request of a visit and its answer.
struct Hop {
  std::string method;
  std::string url;
  int status = 0;
  base::http::Header header;
  std::string location;  // the Location of a redirect
  std::string body;
};

// Safe for concurrent use: each Fetch is one request of its own.
class TestBrowser {
 public:
  TestBrowser();
  // One request, redirects not followed.
  [[nodiscard]] base::Result<Hop> Fetch(const std::string& url, const std::string& method = "GET") const;
  // Fetches url and follows up to 10 redirects; every hop, oldest first.
  [[nodiscard]] base::Result<std::vector<Hop>> Visit(const std::string& url) const;

 private:
  base::http::Client client_;
};

}  // namespace testing::cloud
