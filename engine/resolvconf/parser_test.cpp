/*
 * Checks the resolver configuration parser from text to result, then its errors and the choice of
 * file. Most parsing tests go through MustParse, which reads from a string, while the Load and
 * DetectPath tests use real files in a temporary directory. The DetectPath test also captures the
 * library log, which is global state that it has to put back. The last test calls Path from
 * several threads and accepts either outcome, as that depends on the host.
 */
#include "engine/resolvconf/parser.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errdefs/errdefs.h"
#include "base/liblog.h"
#include "testing/support/tempdir.h"

namespace engine::resolvconf {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. On
// failure the caller gets an empty configuration and carries on.
ResolvConf MustParse(const std::string& text) {
  base::StringReader r(text);
  auto rc = Parse(r, "/test/resolv.conf");
  EXPECT_TRUE(rc.ok()) << rc.error().Message();
  return rc.ok() ? *rc : ResolvConf();
}

std::vector<std::string> Strings(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

using Strs = std::vector<std::string>;

TEST(ResolvConfParse, ReadsEachDirective) {
  struct Case {
    const char* name;
    std::string text;
    Strs ns;
    Strs search;
    Strs options;
    Strs other;
    Strs invalid;
  };
  // The columns after the text are name servers, search domains, options, other lines and invalid
  // name servers. A '#' counts as a comment only as the first character of a line's first word, so
  // after "search" both "#" and "corp" become domains.
  const Case cases[] = {
      {"empty", "", {}, {}, {}, {}, {}},
      {"typical",
       "# generated\nnameserver 10.0.0.1\nnameserver  fe80::1%eth0\nsearch a.example b.example\noptions ndots:2 "
       "edns0\n",
       {"10.0.0.1", "fe80::1%eth0"},
       {"a.example", "b.example"},
       {"ndots:2", "edns0"},
       {},
       {}},
      {"last search line wins", "search a.example\nsearch b.example\n", {}, {"b.example"}, {}, {}, {}},
      {"domain replaces search", "search a.example b.example\ndomain c.example\n", {}, {"c.example"}, {}, {}, {}},
      {"comment words after search are domains",
       "search a.example # corp\n",
       {},
       {"a.example", "#", "corp"},
       {},
       {},
       {}},
      {"name server with a trailing comment", "nameserver 1.1.1.1 # cloud\n", {"1.1.1.1"}, {}, {}, {}, {}},
      {"invalid name servers are noted",
       "nameserver dns.example\nnameserver 1.2.3.4\n",
       {"1.2.3.4"},
       {},
       {},
       {},
       {"dns.example"}},
      {"directives without values are dropped", "nameserver\nsearch\noptions\ndomain \n", {}, {}, {}, {}, {}},
      {"unknown lines are kept as read",
       "sortlist 130.155.160.0/255.255.240.0\n  lookup file bind\t\n",
       {},
       {},
       {},
       {"sortlist 130.155.160.0/255.255.240.0", "  lookup file bind\t"},
       {}},
      {"comments start a line only", "; old\n   # indented\n#nameserver 9.9.9.9\n", {}, {}, {}, {}, {}},
      {"directives match with case", "NameServer 1.2.3.4\n", {}, {}, {}, {"NameServer 1.2.3.4"}, {}},
      {"carriage returns and no final line end",
       "nameserver 1.2.3.4\r\nsearch x.example\r",
       {"1.2.3.4"},
       {"x.example"},
       {},
       {},
       {}},
      {"unicode spaces split fields",
       "search a.example\xc2\xa0"
       "b.example\xe3\x80\x80"
       "c.example\n",
       {},
       {"a.example", "b.example", "c.example"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    ResolvConf rc = MustParse(c.text);
    EXPECT_EQ(Strings(rc.NameServers()), c.ns) << c.name;
    EXPECT_EQ(rc.Search(), c.search) << c.name;
    EXPECT_EQ(rc.Options(), c.options) << c.name;
    EXPECT_EQ(rc.OtherDirectives(), c.other) << c.name;
    EXPECT_EQ(rc.Md().InvalidNSs, c.invalid) << c.name;
  }
}

TEST(ResolvConfParse, LaterOptionWinsAndBothStay) {
  ResolvConf rc = MustParse("options ndots:1 timeout:3\noptions ndots:5 rotate\n");
  // Options from separate lines accumulate, unlike search domains, where the later line replaces
  // the earlier.
  EXPECT_EQ(rc.Options(), (Strs{"ndots:1", "timeout:3", "ndots:5", "rotate"}));
  EXPECT_EQ(rc.Option("ndots"), std::make_pair(std::string("5"), true));
  EXPECT_EQ(rc.Option("rotate"), std::make_pair(std::string(""), true));
  EXPECT_EQ(rc.Option("attempts"), std::make_pair(std::string(""), false));
  EXPECT_EQ(rc.Md().NDotsFrom, "host");
  // The note is made for ndots alone; other options leave it empty.
  EXPECT_EQ(MustParse("options rotate\n").Md().NDotsFrom, "");
}

TEST(ResolvConfParse, SourcePathIsThePathElseTheReadersName) {
  testing::support::TempDir tmp("resolvconf_test");
  std::string path = tmp.Write("resolv.conf", "nameserver 1.2.3.4\n");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Md().SourcePath, path);
  EXPECT_EQ(MustParse("").Md().SourcePath, "/test/resolv.conf");
  base::StringReader anonymous("");
  // With an empty path Parse asks the reader for its name, and this one offers none.
  EXPECT_EQ(Parse(anonymous, "")->Md().SourcePath, "");
}

TEST(ResolvConfParse, LineOver64KiBFailsAsASystemError) {
  // "search " takes 7 bytes, so the line is exactly 65536 bytes long, the longest accepted; the
  // '\n' is not counted.
  std::string ok_line = "search " + std::string(kMaxLineLength - 7, 'a') + "\n";
  EXPECT_EQ(MustParse(ok_line).Search().size(), 1u);
  // One byte over the limit. The valid name server before it is not returned, as a failed Parse
  // yields the error alone.
  base::StringReader r("nameserver 1.2.3.4\n" + std::string(kMaxLineLength + 1, 'x') + "\nsearch y\n");
  auto rc = Parse(r, "");
  ASSERT_FALSE(rc.ok());
  // The type and the kind are checked separately: As finds the errSystem node, and IsKind depends
  // on its HasKind.
  EXPECT_NE(base::As<errSystem>(rc.error()), nullptr);
  EXPECT_TRUE(base::IsKind(rc.error(), engine::errdefs::kInternal));
  EXPECT_EQ(rc.error().Message(), "line longer than 65536 bytes");
}

// Fails on the first read with an error other than ErrEOF, which Parse must not take for the end
// of input.
class FailingReader : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::New("device gone"); }
};

TEST(ResolvConfParse, ReadFailureIsASystemErrorKeepingItsCause) {
  FailingReader r;
  auto rc = Parse(r, "");
  ASSERT_FALSE(rc.ok());
  // errSystem adds no text of its own, so the cause's message comes through unchanged.
  EXPECT_EQ(rc.error().Message(), "device gone");
  EXPECT_TRUE(base::IsKind(rc.error(), engine::errdefs::kInternal));
}

TEST(ResolvConfLoad, MissingFileFails) {
  auto rc = Load("/nonexistent/resolv.conf");
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().Message(), "open /nonexistent/resolv.conf: no such file or directory");
}

TEST(ResolvConfDetectPath, OnlyALoneStubResolverMovesThePath) {
  testing::support::TempDir tmp("resolvconf_test");
  std::vector<std::string> logged;
  // The logger holds a reference to the local logged, so it has to be removed before this test
  // returns. The checks below are EXPECTs, which do not return early and so let the reset at the
  // end run.
  base::SetLibraryLogger([&](base::LogLevel l, std::string_view m, const std::vector<base::LogField>&) {
    if (l == base::LogLevel::Info) logged.emplace_back(m);
  });
  struct Case {
    const char* name;
    const char* text;
    bool moved;
  };
  const Case cases[] = {
      {"stub alone", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
      {"stub and another", "nameserver 127.0.0.53\nnameserver 8.8.8.8\n", false},
      {"mapped stub", "nameserver ::ffff:127.0.0.53\n", false},
      {"other resolver", "nameserver 10.0.0.1\n", false},
      {"stub plus an invalid one", "nameserver 127.0.0.53\nnameserver dns.example\n", true},
  };
  // This file need not exist on the test machine, since DetectPath returns the alternate path
  // without opening it.
  const std::string alternate = "/run/systemd/resolve/resolv.conf";
  for (const auto& c : cases) {
    // Each case must see just its own messages: one when the path moves, none otherwise.
    logged.clear();
    std::string path = tmp.Write(std::string(c.name) + ".conf", c.text);
    EXPECT_EQ(detail::DetectPath(path, alternate), c.moved ? alternate : path) << c.name;
    EXPECT_EQ(logged.size(), c.moved ? 1u : 0u) << c.name;
    if (c.moved && !logged.empty()) {
      EXPECT_EQ(logged[0],
                "detected 127.0.0.53 nameserver, assuming systemd-resolved, so using resolv.conf: " + alternate);
    }
  }
  // A file that cannot be read keeps the default.
  EXPECT_EQ(detail::DetectPath(tmp.Path("missing.conf"), alternate), tmp.Path("missing.conf"));
  base::SetLibraryLogger(nullptr);
}

TEST(ResolvConfPath, IsDecidedOnceForAllTasks) {
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = Path(); });
  // Joining first makes all the writes to seen visible to the comparisons.
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0] == defaultPath || seen[0] == alternatePath) << seen[0];
}

}  // namespace
}  // namespace engine::resolvconf
