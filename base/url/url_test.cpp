#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/url/url.h"

namespace base::url {
// Readable failures.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " opaque=" << u.opaque << " user=" << (u.user ? u.user->String() : "-")
      << " host=" << u.host << " port=" << u.port << " path=" << u.path << " raw_path=" << u.raw_path
      << " omit_host=" << u.omit_host << " force_query=" << u.force_query << " raw_query=" << u.raw_query
      << " fragment=" << u.fragment << " raw_fragment=" << u.raw_fragment << "}";
}
}  // namespace base::url

namespace {

using base::url::Parse;
using base::url::URL;

TEST(UrlParseTest, SplitsTheParts) {
  struct Case {
    const char* in;
    URL want;
    const char* out;  // String(); nullptr means the input itself
  };
  auto U = [](auto f) {
    URL u;
    f(u);
    return u;
  };
  const Case cases[] = {
      {"http://www.google.com", U([](URL& u) { u.scheme = "http"; u.host = "www.google.com"; }), nullptr},
      {"http://www.google.com/", U([](URL& u) { u.scheme = "http"; u.host = "www.google.com"; u.path = "/"; }), nullptr},
      {"http://www.google.com/file%20one%26two", U([](URL& u) {
         u.scheme = "http";
         u.host = "www.google.com";
         u.path = "/file one&two";
         u.raw_path = "/file%20one%26two";
       }),
       nullptr},
      {"http://user:password@google.com", U([](URL& u) {
         u.scheme = "http";
         u.user = base::url::UserPassword("user", "password");
         u.host = "google.com";
       }),
       nullptr},
      {"http://j@ne:password@google.com", U([](URL& u) {
         u.scheme = "http";
         u.user = base::url::UserPassword("j@ne", "password");
         u.host = "google.com";
       }),
       "http://j%40ne:password@google.com"},
      {"http://@host/", U([](URL& u) { u.scheme = "http"; u.user = base::url::User(""); u.host = "host"; u.path = "/"; }),
       nullptr},
      {"http://www.google.com/?q=go+language", U([](URL& u) {
         u.scheme = "http";
         u.host = "www.google.com";
         u.path = "/";
         u.raw_query = "q=go+language";
       }),
       nullptr},
      {"http://www.google.com/?", U([](URL& u) {
         u.scheme = "http";
         u.host = "www.google.com";
         u.path = "/";
         u.force_query = true;
       }),
       nullptr},
      {"mailto:webmaster@golang.org", U([](URL& u) { u.scheme = "mailto"; u.opaque = "webmaster@golang.org"; }), nullptr},
      {"localhost:2375", U([](URL& u) { u.scheme = "localhost"; u.opaque = "2375"; }), nullptr},
      {"/foo?query=http://bad", U([](URL& u) { u.path = "/foo"; u.raw_query = "query=http://bad"; }), nullptr},
      {"/a/b?c=d", U([](URL& u) { u.path = "/a/b"; u.raw_query = "c=d"; }), nullptr},
      {"a/b", U([](URL& u) { u.path = "a/b"; }), nullptr},
      {"//foo", U([](URL& u) { u.host = "foo"; }), nullptr},
      {"//user@foo/path?a=b", U([](URL& u) {
         u.user = base::url::User("user");
         u.host = "foo";
         u.path = "/path";
         u.raw_query = "a=b";
       }),
       nullptr},
      {"///threeslashes", U([](URL& u) { u.path = "///threeslashes"; }), nullptr},
      {"unix:///var/run/docker.sock", U([](URL& u) { u.scheme = "unix"; u.path = "/var/run/docker.sock"; }), nullptr},
      {"npipe:////./pipe/engine", U([](URL& u) { u.scheme = "npipe"; u.path = "//./pipe/engine"; }), nullptr},
      {"tcp://localhost:2375", U([](URL& u) { u.scheme = "tcp"; u.host = "localhost"; u.port = "2375"; }), nullptr},
      {"HTTP://Example.COM/", U([](URL& u) { u.scheme = "http"; u.host = "Example.COM"; u.path = "/"; }),
       "http://Example.COM/"},
      {"http://[::1]:2375", U([](URL& u) { u.scheme = "http"; u.host = "::1"; u.port = "2375"; }), nullptr},
      {"http://[fe80::1%25en0]:8080/", U([](URL& u) {
         u.scheme = "http";
         u.host = "fe80::1%en0";
         u.port = "8080";
         u.path = "/";
       }),
       nullptr},
      {"http://x/a%2Fb", U([](URL& u) {
         u.scheme = "http";
         u.host = "x";
         u.path = "/a/b";
         u.raw_path = "/a%2Fb";
       }),
       nullptr},
      {"http://x/#frag%20ment", U([](URL& u) {
         u.scheme = "http";
         u.host = "x";
         u.path = "/";
         u.fragment = "frag ment";
       }),
       nullptr},
      {"a:/b", U([](URL& u) { u.scheme = "a"; u.path = "/b"; u.omit_host = true; }), nullptr},
      {"http://x/a b", U([](URL& u) {
         u.scheme = "http";
         u.host = "x";
         u.path = "/a b";
         u.raw_path = "/a b";  // kept as given, but not valid, so String escapes path
       }),
       "http://x/a%20b"},
      {"*", U([](URL& u) { u.path = "*"; }), nullptr},
      {"", URL{}, nullptr},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(*u, c.want) << c.in;
    EXPECT_EQ(u->String(), c.out ? c.out : c.in) << c.in;
  }
}

TEST(UrlParseTest, RejectsMalformedURLs) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"tcp://a:b:2375", R"(parse "tcp://a:b:2375": invalid port ":b:2375" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/\n", "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[foo]/", R"(parse "http://[foo]/": invalid IPv6 address "foo")"},
      {"http://us er@host", R"(parse "http://us er@host": net/url: invalid userinfo)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Message(), c.error);
  }
}

TEST(UrlParseTest, RequestURIForms) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"/a/b?c=d#x", "/a/b", "c=d#x", nullptr},  // no fragment in a request target
      {"*", "*", "", nullptr},
      {"http://h/p", "/p", "", nullptr},
      {"//h/p", "//h/p", "", nullptr},
      {"a/b", nullptr, nullptr, R"(parse "a/b": invalid URI for request)"},
      {"", nullptr, nullptr, R"(parse "": empty url)"},
  };
  for (const auto& c : cases) {
    auto u = base::url::ParseRequestURI(c.in);
    if (c.error) {
      EXPECT_EQ(u.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
}

TEST(UrlTest, Accessors) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
    const char* host_port;
    const char* request_uri;
    const char* redacted;
  };
  const Case cases[] = {
      {"http://user:pw@[::1]:8443/a%20b?x=1#f", "::1", "8443", "[::1]:8443", "/a%20b?x=1",
       "http://user:xxxxx@[::1]:8443/a%20b?x=1#f"},
      {"https://user@example.com", "example.com", "", "example.com", "/", "https://user@example.com"},
      {"tcp://localhost:2375", "localhost", "2375", "localhost:2375", "/", "tcp://localhost:2375"},
      {"unix:///var/run/x.sock", "", "", "", "/var/run/x.sock", "unix:///var/run/x.sock"},
      {"mailto:a@b?subject=x", "", "", "", "a@b?subject=x", "mailto:a@b?subject=x"},
      {"http://h/p?", "h", "", "h", "/p?", "http://h/p?"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->HostPort(), c.host_port) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.in;
  }
  auto u = Parse("http://h/?b=2&a=1&a=%zz&a=3");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Query().All("a"), (std::vector<std::string>{"1", "3"}));
}

// A URL printed names the same host: a path that starts with "//" and has
// no authority before it ("//:" is an empty one) must not print as "//x".
TEST(UrlTest, APathStartingWithTwoSlashesKeepsItsEmptyHost) {
  auto u = Parse("//://evil.example/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->path, "//evil.example/x");
  EXPECT_EQ(u->String(), "/.//evil.example/x");
  auto again = Parse(u->String());
  ASSERT_TRUE(again.ok()) << u->String();
  EXPECT_EQ(again->host, "");
  EXPECT_EQ(URL{.path = "//evil.example/x"}.String(), "/.//evil.example/x");
  EXPECT_EQ(URL{.path = "///x"}.String(), "///x");  // reads back as this path already
}

TEST(UrlTest, ResolvesReferencesAsRFC3986) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"https://other.example/x/../y", "https://other.example/y"},
  };
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  for (const auto& c : cases) {
    auto r = base->Parse(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  // A redirect keeps the base's user and port for a path-only Location.
  auto b2 = Parse("http://u:p@h:8080/a/b");
  ASSERT_TRUE(b2.ok());
  EXPECT_EQ(b2->Parse("/c?d=1")->String(), "http://u:p@h:8080/c?d=1");
}

TEST(UrlTest, JoinsPaths) {
  struct Case {
    const char* base;
    std::vector<std::string_view> elems;
    const char* want;
  };
  const Case cases[] = {
      {"https://go.dev", {"go"}, "https://go.dev/go"},
      {"https://go.dev/a/b/c", {"../../../go"}, "https://go.dev/go"},
      {"https://go.dev/", {"../go"}, "https://go.dev/go"},
      {"https://go.dev", {"../go", "../../go", "../../../go"}, "https://go.dev/go"},
      {"https://go.dev/", {"./go"}, "https://go.dev/go"},
      {"https://go.dev", {"go/"}, "https://go.dev/go/"},
      {"https://go.dev", {"go//"}, "https://go.dev/go/"},
      {"https://go.dev", {}, "https://go.dev/"},
      {"https://go.dev/a%2fb", {"c"}, "https://go.dev/a%2fb/c"},
      {"http://h/v1.41", {"containers", "json"}, "http://h/v1.41/containers/json"},
      {"a", {"b"}, "a/b"},
      {"a", {"../b"}, "b"},
      {"a", {"../../b"}, "b"},
  };
  for (const auto& c : cases) {
    auto r = base::url::JoinPath(c.base, c.elems);
    ASSERT_TRUE(r.ok()) << c.base;
    EXPECT_EQ(*r, c.want) << c.base;
  }
}

}  // namespace

namespace {

// Parsing in place gives what Parse gives, whatever the URL held before.
TEST(UrlParseTest, InPlaceFormsMatchTheReturningOnes) {
  for (const char* in : {"http://h:80/a%2Fb?x=1#f", "/plain/path", "/a%20b", "/caf%C3%A9?q", "*", "/a+b"}) {
    base::url::URL u = *base::url::Parse("https://user:pw@old/old%2Fpath?old#old");
    ASSERT_FALSE(base::url::ParseInto(in, &u)) << in;
    EXPECT_EQ(u, *base::url::Parse(in)) << in;
    ASSERT_FALSE(base::url::ParseRequestURIInto(std::string_view(in).substr(0, std::string_view(in).find('#')), &u))
        << in;
    EXPECT_EQ(u, *base::url::ParseRequestURI(std::string_view(in).substr(0, std::string_view(in).find('#')))) << in;
  }
  base::url::URL u;
  EXPECT_EQ(base::url::ParseRequestURIInto("a/b", &u).Message(), R"(parse "a/b": invalid URI for request)");
  EXPECT_EQ(base::url::ParseInto("%zz", &u).Message(), R"(parse "%zz": invalid URL escape "%zz")");

  // The encoded path is kept only when the default encoding differs.
  const struct {
    const char* in;
    const char* path;
    const char* raw_path;
  } paths[] = {{"/a/b", "/a/b", ""}, {"/a%2Fb", "/a/b", "/a%2Fb"}, {"/a%20b", "/a b", ""}, {"/a%41", "/aA", "/a%41"}};
  for (const auto& c : paths) {
    auto p = base::url::ParseRequestURI(c.in);
    ASSERT_TRUE(p.ok()) << c.in;
    EXPECT_EQ(p->path, c.path) << c.in;
    EXPECT_EQ(p->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(p->RequestURI(), c.in) << c.in;
  }
}

}  // namespace
