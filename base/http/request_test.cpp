/*
 * Checks that the request-target functions agree with the general URL parser on the same input.
 * Each target is parsed by url::ParseRequestURIInto for the expected result and by the two
 * in-place functions for the actual one. Success or failure must match, and so must the fields,
 * which Fields flattens to one string for comparison.
 */
#include "base/http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace base::http {
namespace {

// A URL without user info prints "-", so it differs from one whose user is empty. force_query is
// included because it alone tells "/a?" from "/a".
std::string Fields(const url::URL& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " user=" + (u.user ? u.user->String() : "-") +
         " host=" + u.host + " port=" + u.port + " path=" + u.path + " raw_path=" + u.raw_path +
         " omit_host=" + std::to_string(u.omit_host) + " force_query=" + std::to_string(u.force_query) +
         " raw_query=" + u.raw_query + " fragment=" + u.fragment + " raw_fragment=" + u.raw_fragment;
}

// The server's split of a plain target must give the URL parser's result for
// every target, plain or not, and fail where it fails.
TEST(RequestTarget, SameAsURLParserForEveryTarget) {
  const char* targets[] = {
      "/",
      "/_ping",
      "/v1.43/containers/json",
      "/v1.43/containers/json?all=1&filters=%7B%7D",
      "/a?",
      "/a??",
      "/a?b?c",
      "/?",
      "/a?x#y",
      "/a#frag",
      "//host/path",
      "///x",
      "/a%20b",
      "/a%2Fb",
      "/a%zz",
      "/a%2",
      "/a b",
      "/a\tb",
      "/a?b\x01",
      "/a?b\x7f",
      "/\x80",
      "/caf\xc3\xa9",
      "/a;b=c,d:e@f$g&h+i~j_k.l-m",
      "/a!b",
      "/a'b()*",
      "/a[b]",
      "/a\"b",
      "/a|b^c`d{e}",
      "/a\\b",
      "*",
      "",
      "a/b",
      "http://h/x?y",
      "HTTP://H:80/x",
      "h:80",
      "example.com:443",
      "/x?q=%zz",
      "/x?q= y",
  };
  for (const char* raw : targets) {
    std::string_view t(raw);
    url::URL want;
    Error want_err = url::ParseRequestURIInto(t, &want);
    // ParseRequestTargetIntoEmpty needs a fresh URL: its short path sets the path and query and
    // leaves other fields as they are.
    url::URL got;
    Error got_err = ParseRequestTargetIntoEmpty(t, &got);
    EXPECT_EQ(bool(got_err), bool(want_err)) << raw;
    if (!want_err && !got_err) EXPECT_EQ(Fields(got), Fields(want)) << raw;
    if (want_err && got_err) EXPECT_EQ(got_err.Message(), want_err.Message()) << raw;

    // The in-place form resets what was there.
    url::URL reused;
    // These old values would show up for a target like "/", which sets none of these fields, if
    // the URL were not cleared first.
    reused.scheme = "x";
    reused.raw_query = "old";
    reused.force_query = true;
    reused.raw_path = "/old";
    Error reused_err = ParseRequestTargetInto(t, &reused);
    EXPECT_EQ(bool(reused_err), bool(want_err)) << raw;
    if (!want_err && !reused_err) EXPECT_EQ(Fields(reused), Fields(want)) << raw;
  }
}

}  // namespace
}  // namespace base::http
