/*
 * Checks how pull queries and configured registries are read, mostly through tables of input and
 * expected result. The query tests go through fromQuery, which also covers the name splitting
 * behind it; the registry tests compare the finished URL and then probe IsLoopbackHost directly.
 * The last test covers wrapUserAgent, declared outside the reference header. No server or network
 * is needed, and a failing case prints its input, so the row can be found.
 */
#include "agent/pkg/velkor/registry/reference.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/registry/proxy.h"
#include "agent/pkg/version/version.h"

namespace agent::velkor::registry {
namespace {

// 64 hex digits are the length of a SHA-256 digest, so the reference grammar accepts it although
// it belongs to no real image.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Rows differ in one point at a time: tag in the query, in the name, empty or absent, and digest
// in place of a tag. The columns name and repo_tag show where the display form and the loaded
// image's name part ways, which is when "latest" was implied.
TEST(ReferenceTest, QueriesGiveTheReferenceAndItsDisplayForm) {
  struct {
    std::string query;
    std::string registry, repository, tag, digest, name, repo_tag;
  } cases[] = {
      {"fromImage=reg-a:5000/team/app&tag=1.0", "reg-a:5000", "team/app", "1.0", "", "reg-a:5000/team/app:1.0",
       "reg-a:5000/team/app:1.0"},
      {"fromImage=reg-a:5000/team/app", "reg-a:5000", "team/app", "latest", "", "reg-a:5000/team/app",
       "reg-a:5000/team/app:latest"},
      {"fromImage=reg-a:5000/team/app&tag=latest", "reg-a:5000", "team/app", "latest", "",
       "reg-a:5000/team/app:latest", "reg-a:5000/team/app:latest"},
      {"fromImage=reg-a:5000/team/app&tag=", "reg-a:5000", "team/app", "latest", "", "reg-a:5000/team/app",
       "reg-a:5000/team/app:latest"},
      {"fromImage=reg-a:5000/team/app&tag=" + kDigest, "reg-a:5000", "team/app", "", kDigest,
       "reg-a:5000/team/app@" + kDigest, ""},
      {"fromImage=reg.example/app:2", "reg.example", "app", "2", "", "reg.example/app:2", "reg.example/app:2"},
      // No point or colon in the first part: a repository of the default index.
      {"fromImage=myreg/team/app", DefaultRegistry, "myreg/team/app", "latest", "", "myreg/team/app",
       "myreg/team/app:latest"},
      {"fromImage=localhost/app", DefaultRegistry, "localhost/app", "latest", "", "localhost/app",
       "localhost/app:latest"},
      {"fromImage=nginx", DefaultRegistry, "library/nginx", "latest", "", "nginx", "nginx:latest"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked because the queries are constants of the table; a
    // malformed new row would break here, before the assertion below.
    auto r = fromQuery(*base::url::ParseQuery(c.query));
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().Message();
    const auto& ref = r->first;
    EXPECT_EQ(ref.registry, c.registry) << c.query;
    EXPECT_EQ(ref.repository, c.repository) << c.query;
    EXPECT_EQ(ref.tag, c.tag) << c.query;
    EXPECT_EQ(ref.digest, c.digest) << c.query;
    EXPECT_EQ(ref.name, c.name) << c.query;
    EXPECT_EQ(ref.RepoTag(), c.repo_tag) << c.query;
    // None of the rows has a platform key, which must give no platform at all, not one with empty
    // fields.
    EXPECT_FALSE(r->second.has_value()) << c.query;
  }
}

// One row for each way to fail: no key, a name the grammar refuses (upper case in the repository,
// or nothing at all), and a platform of four parts where three are the limit.
TEST(ReferenceTest, BadQueriesFailWithTheirReason) {
  struct {
    std::string query;
    std::string error;
  } cases[] = {
      {"fromSrc=-", "query does not contain a fromImage key"},
      {"fromImage=reg-a:5000/Team/App", "unable to parse image name 'reg-a:5000/Team/App'"},
      {"fromImage=", "unable to parse image name ''"},
      {"fromImage=reg-a:5000/app&platform=linux/arm64/v8/x",
       "unable to parse platform from query (linux/arm64/v8/x): too many slashes in platform spec: linux/arm64/v8/x"},
  };
  for (const auto& c : cases) {
    auto r = fromQuery(*base::url::ParseQuery(c.query));
    ASSERT_FALSE(r.ok()) << c.query;
    // Only the beginning is compared, since the engine's parser may add its own words after the
    // image name.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
}

// All four fields are given at once, so a wrong cut shows: the version has points but no slash,
// and must not cling to the variant "v2".
TEST(ReferenceTest, PlatformsReadOsArchitectureVariantAndVersion) {
  auto r = fromQuery(*base::url::ParseQuery("fromImage=reg-a:5000/app&platform=windows/amd64/v2:10.0.17763"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->second.has_value());
  EXPECT_EQ(r->second->os, "windows");
  EXPECT_EQ(r->second->architecture, "amd64");
  EXPECT_EQ(r->second->variant, "v2");
  EXPECT_EQ(r->second->os_version, "10.0.17763");
}

TEST(ReferenceTest, OnlyLoopbackHostsGetPlainHTTP) {
  struct {
    std::string configured;
    std::string url;
  } cases[] = {
      {"localhost:5000", "http://localhost:5000"},
      {"127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"127.4.5.6", "http://127.4.5.6"},
      {"[::1]:5000", "http://[::1]:5000"},
      {"notlocalhost.example:5000", "https://notlocalhost.example:5000"},
      {"localhost.example.com:5000", "https://localhost.example.com:5000"},
      {"127.0.0.1.nip.io:5000", "https://127.0.0.1.nip.io:5000"},
      {"10.0.0.8:5000", "https://10.0.0.8:5000"},
      {"192.168.1.20", "https://192.168.1.20"},
      {"reg-a:5000", "https://reg-a:5000"},
      {"http://reg.example", "http://reg.example"},
      {"https://localhost:5000", "https://localhost:5000"},
  };
  for (const auto& c : cases) {
    auto u = parseRegistry(c.configured);
    ASSERT_TRUE(u.ok()) << c.configured << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.url) << c.configured;
  }
  for (const char* h : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.255.0.1:80", "::1", "[::1]:443"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"notlocalhost.example:5000", "localhost.", "128.0.0.1", "10.1.2.3:5000", "172.16.0.1",
                        "192.168.0.1", "[::2]:5", "fd00::1", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// The port is not a number, so the URL parser itself fails; the message must still quote the
// configured text.
TEST(ReferenceTest, AnUnparsableRegistryURLFails) {
  auto u = parseRegistry("https://reg:x/");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message().rfind("parse private registry url (https://reg:x/): ", 0), 0u) << u.error().Message();
}

// Parentheses, semicolon and backslash each gain a backslash, so the caller's text cannot end the
// surrounding comment early. An empty agent adds no wrapper. In the C++ literals each backslash is
// doubled once more.
TEST(ReferenceTest, TheCallersUserAgentIsWrappedWithEscapes) {
  EXPECT_EQ(wrapUserAgent(""), version::UserAgent());
  EXPECT_EQ(wrapUserAgent("velkor/27.0 (linux; x86_64) go\\1"),
            version::UserAgent() + " UpstreamClient(velkor/27.0 \\(linux\\; x86_64\\) go\\\\1)");
}

}  // namespace
}  // namespace agent::velkor::registry
