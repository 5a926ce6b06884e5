/*
 * Exercises the client's archive calls (stat, copy in, copy out) against a scripted engine server,
 * together with the base64 JSON stat header that stat and copy out depend on. The first three
 * tests decode hand-built headers without a server. The parameterised tests script an answer with
 * srv->Reply, call a client from NewClient, then read back what arrived through Last(), so the
 * answer must be scripted before the call that meets it. A second Reply for the same route takes
 * over from the first.
 */
#include "engine/client/container_copy.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"

namespace engine::client {
namespace {

namespace container = api::types::container;

// The mode lies above 2147483647, so it survives decoding only in a field that is unsigned or
// wider than 32 bits.
const std::string kEtcStat =
    R"({"name":"etc","size":4096,"mode":2147484141,"mtime":"2024-05-01T10:00:00Z","linkTarget":""})";

// Works on its own copy of the answer, so it suits both a bare status (HEAD) and an answer with a
// body (GET). The caller encodes statHeader, which goes in unchanged.
engineserver::Answer WithStat(engineserver::Answer a, const std::string& statHeader) {
  a.header.Set(kContainerPathStatHeader, statHeader);
  return a;
}

TEST(GetContainerPathStatFromHeader, ReadsBase64JSONAndSkipsLineBreaks) {
  std::string b64 = base::Base64Encode(kEtcStat);
  base::http::Header h;
  // The name is spelt out instead of taken from the constant, so renaming the constant's header
  // fails here. The break falls after 20 characters, a multiple of four and so between two base64
  // groups.
  h.Set("x-velkor-container-path-stat", b64.substr(0, 20) + "\r\n" + b64.substr(20));
  auto [stat, err] = getContainerPathStatFromHeader(h);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stat.Name, "etc");
  EXPECT_EQ(stat.Size, 4096);
  EXPECT_EQ(stat.Mode, 2147484141u);
  EXPECT_EQ(stat.Mtime, "2024-05-01T10:00:00Z");
}

// The cases fail at successive stages: no bytes at all end as EOF, "!!!" stops the base64 decoder
// at byte 0, and an encoded "etc" passes base64 but stops the JSON decoder at its 'e'.
TEST(GetContainerPathStatFromHeader, FailsForAMissingOrMalformedHeader) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string err;
  } cases[] = {
      {"missing", std::nullopt, "unable to decode container path stat header: EOF"},
      {"not base64", "!!!", "unable to decode container path stat header: illegal base64 data at input byte 0"},
      {"not JSON", base::Base64Encode("etc"),
       "unable to decode container path stat header: invalid character 'e' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    base::http::Header h;
    // With nullopt the header is left out altogether, which differs from setting it to an empty
    // text.
    if (c.value) h.Set(kContainerPathStatHeader, *c.value);
    auto [stat, err] = getContainerPathStatFromHeader(h);
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

TEST(GetContainerPathStatFromHeader, KeepsWhatDecodedWithTheError) {
  base::http::Header h;
  // The name comes before the size, whose text cannot become a number. The error therefore arrives
  // with a partly filled stat, and a caller has to check it before relying on the fields.
  h.Set(kContainerPathStatHeader, base::Base64Encode(R"({"name":"etc","size":"big"})"));
  auto [stat, err] = getContainerPathStatFromHeader(h);
  ASSERT_TRUE(err);
  EXPECT_EQ(stat.Name, "etc");
}

class ContainerCopyTest : public ContainerTest {};
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerCopyTest, ::testing::Values(true, false), ListenerName);

TEST_P(ContainerCopyTest, StatPathReadsTheHeaderOfAHeadRequest) {
  srv->Reply("HEAD", "/containers/{id}/archive",
             WithStat(engineserver::Status(200), base::Base64Encode(kEtcStat)));
  auto cli = NewClient();
  // The spaces around the identifier are trimmed, which is why the path below holds plain "web".
  auto [stat, err] = cli->ContainerStatPath(base::Background(), " web ", "/etc");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stat.Name, "etc");
  auto req = Last();
  EXPECT_EQ(req.method, "HEAD");
  EXPECT_EQ(req.path, "/v1.51/containers/web/archive");
  EXPECT_EQ(QueryMap(req.query), (std::map<std::string, std::string>{{"path", "/etc"}}));

  // An answer to HEAD carries no body, so the not-found error has to come from the status alone.
  srv->Reply("HEAD", "/containers/{id}/archive", engineserver::Status(404));
  auto [none, missing] = cli->ContainerStatPath(base::Background(), "web", "/nope");
  EXPECT_TRUE(IsNotFound(missing)) << missing.Message();
}

// The overwrite option is sent in the negative: the default adds noOverwriteDirNonDir=true, and
// allowing the overwrite drops the parameter instead of sending false. copyUIDGID likewise appears
// only when it is set.
TEST_P(ContainerCopyTest, CopyToContainerStreamsTheArchiveWithItsOptions) {
  srv->Reply("PUT", "/containers/{id}/archive", engineserver::Status(200));
  struct Case {
    container::CopyToContainerOptions options;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, {{"noOverwriteDirNonDir", "true"}, {"path", "/app"}}},
      {{.AllowOverwriteDirWithFile = true}, {{"path", "/app"}}},
      {{.AllowOverwriteDirWithFile = true, .CopyUIDGID = true}, {{"copyUIDGID", "true"}, {"path", "/app"}}},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    // Sending uses up a reader, so each case needs a new one.
    auto archive = std::make_shared<base::StringReader>("tar archive bytes");
    ASSERT_FALSE(cli->CopyToContainer(base::Background(), "web", "/app", archive, c.options));
    auto req = Last();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, "tar archive bytes");
    EXPECT_EQ(QueryMap(req.query), c.want);
  }
  // A null archive is accepted and becomes an empty body.
  ASSERT_FALSE(cli->CopyToContainer(base::Background(), "web", "/app", nullptr, {}));
  EXPECT_EQ(Last().body, "");
  EXPECT_EQ(Last().header.Get("Content-Type"), "text/plain");
}

TEST_P(ContainerCopyTest, CopyFromContainerGivesTheArchiveAndItsStat) {
  srv->Reply("GET", "/containers/{id}/archive",
             WithStat(engineserver::Answer{200, {}, "tar of etc"}, base::Base64Encode(kEtcStat)));
  auto cli = NewClient();
  auto [tar, stat, err] = cli->CopyFromContainer(base::Background(), "web", "/etc");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(tar);
  // One GET supplies both results: the stream is the body and the stat comes from the header. The
  // caller reads the stream and then closes it.
  EXPECT_EQ(*base::ReadAll(*tar), "tar of etc");
  tar->Close().Ignore();
  EXPECT_EQ(stat.Name, "etc");
  EXPECT_EQ(QueryMap(Last().query), (std::map<std::string, std::string>{{"path", "/etc"}}));
}

// A 200 with a body still fails when the stat header is absent. The null stream tells the caller
// that there is nothing to read or close.
TEST_P(ContainerCopyTest, CopyFromContainerWithoutTheStatGivesNoStream) {
  srv->Reply("GET", "/containers/{id}/archive", engineserver::Answer{200, {}, "tar of etc"});
  auto cli = NewClient();
  auto [tar, stat, err] = cli->CopyFromContainer(base::Background(), "web", "/etc");
  EXPECT_EQ(err.Message(), "unable to get resource stat from response: unable to decode container path stat header: EOF");
  EXPECT_EQ(tar, nullptr);
}

TEST_P(ContainerCopyTest, ABlankIdentifierFailsBeforeAnythingIsSent) {
  auto cli = NewClient();
  // The calls report errors in three shapes, a pair, a plain error and a tuple, so they are
  // gathered into one list for the same check.
  std::vector<base::Error> errs = {
      cli->ContainerStatPath(base::Background(), "", "/").second,
      cli->CopyToContainer(base::Background(), " ", "/", nullptr, {}),
      std::get<2>(cli->CopyFromContainer(base::Background(), "", "/")),
  };
  for (const auto& err : errs) EXPECT_EQ(err.Message(), "invalid container name or ID: value is empty");
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace engine::client
