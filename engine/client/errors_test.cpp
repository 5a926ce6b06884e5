/*
 * Pins the wording and the kind of the client's errors: failed connections, bad or missing object
 * names, and failures of the HTTP transport. Most tests are tables whose rows go through one
 * function and are compared as whole strings, so a change of a single word in a message shows up
 * here. The Is predicates are checked beside the text, because two errors can read alike and still
 * differ in kind. The trimID tests split accepted and refused IDs into two tables, and the
 * transportError table is built to show which rule wins when several could apply.
 */
#include "engine/client/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/net/neterror.h"

namespace engine::client {
namespace {

TEST(ConnectionFailed, NamesTheHostOrTheLocalDaemon) {
  struct Case {
    const char* host;
    const char* text;
  };
  // The host is put into the text as it stands, whatever its scheme. An empty host selects a
  // different sentence, with no address and with "on this host" at the end.
  const Case cases[] = {
      {"unix:///var/run/velkor.sock",
       "Cannot connect to the Velkor daemon at unix:///var/run/velkor.sock. Is the velkor daemon running?"},
      {"tcp://10.0.0.1:2375",
       "Cannot connect to the Velkor daemon at tcp://10.0.0.1:2375. Is the velkor daemon running?"},
      {"", "Cannot connect to the Velkor daemon. Is the velkor daemon running on this host?"},
  };
  for (const auto& c : cases) {
    base::Error err = ErrorConnectionFailed(c.host);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(IsErrConnectionFailed(err));
    // The wrap adds an outer error around the failure, so the predicate has to look through the
    // chain of causes and not just at the outermost error.
    EXPECT_TRUE(IsErrConnectionFailed(base::Wrap(err, "ping")));
  }
  // The same opening words in a plain error don't count: the kind decides, not the text.
  EXPECT_FALSE(IsErrConnectionFailed(base::New("Cannot connect to the Velkor daemon")));
  // An empty Error means success, and it has to stay empty here, or a call that worked would be
  // reported as a failed connection.
  EXPECT_FALSE(connectionFailed(base::Error()));
  base::Error cause = base::New("dial unix: refused");
  // Marking an error as a connection failure adds a kind without touching its message, and the
  // original stays reachable for Is.
  base::Error wrapped = connectionFailed(cause);
  EXPECT_EQ(wrapped.Message(), cause.Message());
  EXPECT_TRUE(base::Is(wrapped, cause));
}

TEST(ObjectErrors, HaveTheirTextsAndKinds) {
  base::Error empty = base::Make<emptyIDError>("container");
  EXPECT_EQ(empty.Message(), "invalid container name or ID: value is empty");
  EXPECT_TRUE(IsInvalidParameter(empty));
  // The two kinds exclude each other, which is checked in both directions: here for the empty ID
  // and below for the missing object.
  EXPECT_FALSE(IsNotFound(empty));

  base::Error missing = base::Make<objectNotFoundError>("network", "n1");
  EXPECT_EQ(missing.Message(), "Error: No such network: n1");
  EXPECT_TRUE(IsNotFound(missing));
  EXPECT_FALSE(IsInvalidParameter(missing));
}

TEST(TrimID, TrimsBlanksAndKeepsSlashes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Dots matter only when "." or ".." is a whole segment between slashes, so "...", ".hidden" and
  // the "..y" in "x/..y" pass. Blanks, tabs and newlines go from both ends, which turns "
  // abc\t\n" into "abc".
  const Case cases[] = {
      {"abc", "abc"},         {"  abc\t\n", "abc"}, {"library/alpine:3", "library/alpine:3"},
      {"a.b", "a.b"},         {"...", "..."},       {"registry:5000/x/y", "registry:5000/x/y"},
      {".hidden", ".hidden"}, {"x/..y", "x/..y"},
  };
  for (const auto& c : cases) {
    auto got = trimID("container", c.in);
    // This stops the test on a failure because the next line reads the value, which exists only on
    // success.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TrimID, RefusesEmptyAndPathBendingIDs) {
  struct Case {
    const char* in;
    const char* text;
  };
  // Trimming comes before the checks: " \t " becomes empty and gets the empty text, and " x/.. "
  // is quoted in its message as "x/..". A dot segment is refused at the start, in the middle or at
  // the end of the ID.
  const Case cases[] = {
      {"", "invalid image name or ID: value is empty"},
      {" \t ", "invalid image name or ID: value is empty"},
      {"..", "invalid image name or ID \"..\": \".\" and \"..\" path segments are not allowed"},
      {".", "invalid image name or ID \".\": \".\" and \"..\" path segments are not allowed"},
      {"../../info", "invalid image name or ID \"../../info\": \".\" and \"..\" path segments are not allowed"},
      {"a/./b", "invalid image name or ID \"a/./b\": \".\" and \"..\" path segments are not allowed"},
      {" x/.. ", "invalid image name or ID \"x/..\": \".\" and \"..\" path segments are not allowed"},
  };
  for (const auto& c : cases) {
    auto got = trimID("image", c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_TRUE(IsInvalidParameter(got.error())) << c.in;
  }
}

}  // namespace
}  // namespace engine::client

namespace engine::client {
namespace {

base::Error NetError(const char* op, const char* net, const char* addr, const char* syscall, int code) {
  base::Error cause = base::Make<base::net::SyscallError>(syscall, code);
  return base::Wrap(base::Make<base::net::OpError>(op, net, "", addr, cause), "Get \"http://api.localhost/_ping\"");
}

TEST(TransportError, WordsEachFailureByTheFirstRuleThatFits) {
  const std::string kHost = "unix:///var/run/velkor.sock";
  const std::string kCannot =
      "Cannot connect to the Velkor daemon at unix:///var/run/velkor.sock. Is the velkor daemon running?";
  const base::Error malformed = base::New("Get \"http://h/v1.51/info\": malformed HTTP response \"\\x15\"");
  const base::Error badcert = base::New("Get \"https://h/v1.51/info\": remote error: tls: bad certificate");
  const base::Error other = base::New("Get \"http://h/v1.51/info\": EOF");
  // This error carries no system error code, so only its text can lead to the hint about elevated
  // privileges.
  const base::Error pipe = base::New("open //./pipe/velkor_engine: file not found");
  struct Case {
    const char* name;
    std::string scheme;
    std::string host;
    base::Error err;
    std::string want;
    bool connection_failure;
  };
  // The scheme counts as much as the error: a malformed answer gets the TLS hint only over http,
  // and a bad certificate gets its hint only over https. Under the other scheme both fall back to
  // the "error during connect: " prefix. Permission denied keeps the cause in its text, while
  // refused, a missing socket and a network time-out are replaced by the host sentence. Only the
  // two context errors keep their text unchanged and don't count as connection failures.
  const Case cases[] = {
      {"malformed answer over http", "http", kHost, malformed,
       malformed.Message() + ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?", true},
      {"malformed answer over https", "https", kHost, malformed, "error during connect: " + malformed.Message(), true},
      {"bad certificate over https", "https", kHost, badcert,
       "the server probably has client authentication (--tlsverify) enabled; check your TLS client "
       "certification settings: " +
           badcert.Message(),
       true},
      {"bad certificate over http", "http", kHost, badcert, "error during connect: " + badcert.Message(), true},
      {"cancelled", "http", kHost, base::Wrap(base::ErrCanceled(), "Get \"http://h/_ping\""),
       "Get \"http://h/_ping\": context canceled", false},
      {"deadline", "http", kHost, base::ErrDeadlineExceeded(), "context deadline exceeded", false},
      {"permission denied", "http", kHost, NetError("dial", "unix", "/var/run/velkor.sock", "connect", EACCES),
       "permission denied while trying to connect to the Velkor daemon socket at unix:///var/run/velkor.sock: "
       "Get \"http://api.localhost/_ping\": dial unix /var/run/velkor.sock: connect: permission denied",
       true},
      {"refused", "http", "tcp://127.0.0.1:1", NetError("dial", "tcp", "127.0.0.1:1", "connect", ECONNREFUSED),
       "Cannot connect to the Velkor daemon at tcp://127.0.0.1:1. Is the velkor daemon running?", true},
      {"no socket file", "http", kHost, NetError("dial", "unix", "/var/run/velkor.sock", "connect", ENOENT), kCannot,
       true},
      {"network time-out", "http", kHost, NetError("read", "unix", "@", "read", ETIMEDOUT), kCannot, true},
      {"refused without a host", "http", "", NetError("dial", "tcp", "127.0.0.1:1", "connect", ECONNREFUSED),
       "Cannot connect to the Velkor daemon. Is the velkor daemon running on this host?", true},
      {"anything else", "http", kHost, other, "error during connect: " + other.Message(), true},
      {"named pipe", "http", kHost, pipe,
       "error during connect: in the default daemon configuration on Windows, the velkor client must be run with "
       "elevated privileges to connect: " +
           pipe.Message(),
       true},
  };
  for (const auto& c : cases) {
    base::Error got = transportError(c.scheme, c.host, c.err);
    EXPECT_EQ(got.Message(), c.want) << c.name;
    EXPECT_EQ(IsErrConnectionFailed(got), c.connection_failure) << c.name;
  }
  // No error in gives no error out, even with a scheme and a host set.
  EXPECT_FALSE(transportError("http", kHost, base::Error()));
}

}  // namespace
}  // namespace engine::client
