/*
 * Checks the request that ContainerCommit builds, and that bad input is refused before a request
 * goes out. SetUp scripts one reply to POST /commit; each test then calls the client and reads
 * back what srv recorded, through Last() for the newest request or Requests() for the whole list.
 * The suite is instantiated with true and false, so each test runs twice.
 */
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/api/types/common/id_response.h"
#include "engine/api/types/container/options.h"
#include "engine/client/client.h"
#include "engine/client/container_fixture_test.h"
#include "engine/registry/reference.h"

namespace engine::client {
namespace {

namespace container = api::types::container;

class ContainerCommitTest : public ContainerTest {
 protected:
  // The base SetUp must run first because it provides srv. It may leave srv null, in which case no
  // reply is registered.
  void SetUp() override {
    ContainerTest::SetUp();
    if (srv) srv->Reply("POST", "/commit", engineserver::JSON(201, R"({"Id":"sha256:1a2b"})"));
  }
};
INSTANTIATE_TEST_SUITE_P(Listeners, ContainerCommitTest, ::testing::Values(true, false), ListenerName);

TEST_P(ContainerCommitTest, NormalisesTheReferenceIntoRepositoryAndTag) {
  // "registry.example:5000/app" shows that the colon of a port is not taken for a tag: the name
  // stays whole and "latest" is added. The last row, with no reference, leaves both parts empty.
  struct Case {
    std::string reference, repo, tag;
  } cases[] = {
      {"myimage", "velkor.io/library/myimage", "latest"},
      {"team/app:1.2", "velkor.io/team/app", "1.2"},
      {"registry.example:5000/app", "registry.example:5000/app", "latest"},
      {"", "", ""},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    // The blanks around "web" must be gone from the query. Pause is not set here, so it is false
    // and "pause=0" is expected.
    auto [id, err] = cli->ContainerCommit(base::Background(), " web ", {.Reference = c.reference});
    ASSERT_FALSE(err) << c.reference << ": " << err.Message();
    EXPECT_EQ(id.ID, "sha256:1a2b");
    auto req = Last();
    EXPECT_EQ(req.path, "/v1.51/commit");
    // Compares the whole query, so a parameter that is missing or one too many fails the test; the
    // empty author and comment are expected to be sent as well.
    EXPECT_EQ(QueryMap(req.query), (std::map<std::string, std::string>{{"author", ""},
                                                                        {"comment", ""},
                                                                        {"container", "web"},
                                                                        {"pause", "0"},
                                                                        {"repo", c.repo},
                                                                        {"tag", c.tag}}))
        << c.reference;
    EXPECT_EQ(req.body, "") << "no configuration, no body";
  }
}

TEST_P(ContainerCommitTest, SendsEveryChangeTheAuthorAndTheConfiguration) {
  container::Config cfg;
  cfg.Cmd = api::types::strslice::StrSlice{"nginx"};
  container::CommitOptions opts{.Reference = "web:snapshot",
                                .Comment = "before upgrade",
                                .Author = "ops <ops@example.com>",
                                .Changes = {"ENV MODE=prod", "EXPOSE 80"},
                                .Pause = true,
                                .Config = cfg};
  auto cli = NewClient();
  auto [id, err] = cli->ContainerCommit(base::Background(), "web", opts);
  ASSERT_FALSE(err) << err.Message();
  auto req = Last();
  EXPECT_EQ(req.query.All("changes"), (std::vector<std::string>{"ENV MODE=prod", "EXPOSE 80"}));
  EXPECT_EQ(req.query.Get("comment"), "before upgrade");
  EXPECT_EQ(req.query.Get("author"), "ops <ops@example.com>");
  // With Pause true the parameter must be absent, not "1".
  EXPECT_FALSE(req.query.Has("pause"));
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // The body is decoded and compared as a value, so the test does not depend on key order or
  // spacing in the JSON. Unmarshal returns an error, hence the ASSERT_FALSE.
  container::Config sent;
  ASSERT_FALSE(base::json::Unmarshal(req.body, &sent));
  EXPECT_EQ(sent, cfg);
}

TEST_P(ContainerCommitTest, RefusesADigestOrABadReferenceBeforeSending) {
  struct Case {
    std::string reference, err;
  } cases[] = {
      {"app@sha256:" + std::string(64, 'a'), "refusing to create a tag with a digest reference"},
      // The parser's own error, unchanged.
      {"web:Bad Tag", registry::ParseNormalizedNamed("web:Bad Tag").error().Message()},
  };
  auto cli = NewClient();
  for (const auto& c : cases) {
    auto [id, err] = cli->ContainerCommit(base::Background(), "web", {.Reference = c.reference});
    EXPECT_EQ(err.Message(), c.err) << c.reference;
    EXPECT_EQ(id.ID, "");
    // Guards the table itself: if the parser came to accept "web:Bad Tag", the expected text could
    // be empty and match a call that had not failed.
    EXPECT_FALSE(c.err.empty());
  }
  auto [id, err] = cli->ContainerCommit(base::Background(), "  ", {});
  EXPECT_EQ(err.Message(), "invalid container name or ID: value is empty");
  // Covers the refusals above together: neither the two references nor the blank container name
  // may have led to a request.
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace engine::client
