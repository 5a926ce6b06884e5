/*
 * Checks how labels are merged, cleaned and written into create bodies, and what reaches the
 * keeper and the next handler. The label tests fix the environment with the Env guard, run a body
 * through Modify with environment-based providers, and look at the text or the labels that come
 * back. The last two tests go further: one runs a live keeper and watches its actions, the other
 * sends a request through the middleware. The guard has to outlive the calls it serves, since the
 * providers read the environment during the merge.
 */
#include "agent/pkg/velkor/attributes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "agent/pkg/velkor/support_test.h"
#include "base/json/codec.h"
#include "base/task.h"

namespace agent::velkor {
namespace {

// Sets environment variables for one test and restores them after.
class Env {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) : Env(Vars(vars)) {}
  // Clears each variable the providers read before setting the test's own, so a run under GitHub
  // Actions does not leak its real values in. The destructor restores only these names, so a
  // variable passed in vars has to be on the list.
  explicit Env(const Vars& vars) {
    for (const char* name : {"GITHUB_ACTIONS", "GITHUB_REPOSITORY", "GITHUB_SERVER_URL", "GITHUB_WORKFLOW",
                             "GITHUB_RUN_ID", "QXC_PROJECT_KEY", "QXC_PROJECT_URL", "QXC_WORKFLOW_KEY",
                             "QXC_WORKFLOW_URL"}) {
      const char* v = std::getenv(name);
      // Copied to a string before unsetenv, as the pointer from getenv may not survive changes to
      // the environment.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v, 1);
  }
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k, v->c_str(), 1);
      else ::unsetenv(k);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The environment pair comes after the GitHub pair, so its values win where both are given.
CompoundCustomAttributesProvider EnvProviders() {
  return NewCompoundCustomAttributesProvider({std::make_shared<GitHubQXCProjectProvider>(),
                                              std::make_shared<GitHubQXCWorkflowProvider>(),
                                              std::make_shared<EnvQXCProjectProvider>(),
                                              std::make_shared<EnvQXCWorkflowProvider>()});
}

// Gives an empty map both for a body that is not JSON and for one with no Labels object, so an
// empty result alone does not tell these from an empty object.
std::map<std::string, std::string> LabelsOf(const std::string& body) {
  struct Create {
    std::optional<std::map<std::string, std::string>> Labels;
  };
  base::json::Value v;
  std::map<std::string, std::string> out;
  if (base::json::Unmarshal(body, &v)) return out;
  if (const auto* l = v.Find("Labels"); l && l->IsObject()) {
    for (const auto& [k, x] : l->AsObject()) out[k] = x.AsString();
  }
  return out;
}

std::string Modify(const std::string& body) {
  return modifyContainerCreateRequest(base::Context(), "web", body, EnvProviders(), nullptr);
}

TEST(AttributesTest, GitHubRunsLabelProjectAndWorkflow) {
  Env env({{"GITHUB_ACTIONS", "true"},
           {"GITHUB_REPOSITORY", "acme/shop"},
           {"GITHUB_SERVER_URL", "https://github.example"},
           {"GITHUB_WORKFLOW", "CI"},
           {"GITHUB_RUN_ID", "42"}});
  auto labels = LabelsOf(Modify(R"({"Image":"x","Labels":{}})"));
  // The "/" of the repository becomes "_" in the key, while the URLs are built from the raw name
  // and keep it.
  EXPECT_EQ(labels["cloud.quorvane.qxc.project.key"], "acme_shop");
  EXPECT_EQ(labels["cloud.quorvane.qxc.project.url"], "https://github.example/acme/shop");
  EXPECT_EQ(labels["cloud.quorvane.qxc.workflow.key"], "CI");
  EXPECT_EQ(labels["cloud.quorvane.qxc.workflow.url"], "https://github.example/acme/shop/actions/runs/42");
}

TEST(AttributesTest, GitHubVariablesCountOnlyUnderActions) {
  // Only the exact text "true" counts, so "1" leaves both GitHub providers empty.
  Env env({{"GITHUB_ACTIONS", "1"}, {"GITHUB_REPOSITORY", "acme/shop"}});
  EXPECT_TRUE(LabelsOf(Modify(R"({"Labels":{}})")).empty());
}

TEST(AttributesTest, MergeRulesAndCleaning) {
  struct Case {
    std::string name;
    // A vector, not an initializer_list: a list member would refer to an
    // array that ends with the statement building the case.
    Env::Vars env;
    std::string body;
    std::map<std::string, std::string> want;
  };
  // Declared before the cases because one of them holds its c_str pointer; it has to live until
  // the loop has run.
  std::string long_key(150, 'k');
  std::vector<Case> cases = {
      {"workflow url without key is unnamed",
       {{"QXC_WORKFLOW_URL", "https://ci.example/run/1"}},
       R"({"Labels":{}})",
       {{"cloud.quorvane.qxc.workflow.key", "unnamed"}, {"cloud.quorvane.qxc.workflow.url", "https://ci.example/run/1"}}},
      {"long key cut",
       {{"QXC_PROJECT_KEY", long_key.c_str()}},
       R"({"Labels":{}})",
       {{"cloud.quorvane.qxc.project.key", std::string(100, 'k')}, {"cloud.quorvane.qxc.project.url", ""}}},
      {"path-only url dropped",
       {{"QXC_PROJECT_KEY", "p"}, {"QXC_PROJECT_URL", "/only/a/path"}},
       R"({"Labels":{}})",
       {{"cloud.quorvane.qxc.project.key", "p"}, {"cloud.quorvane.qxc.project.url", ""}}},
      {"request label wins and is cleaned",
       {{"QXC_PROJECT_KEY", "env"}},
       R"({"Labels":{"cloud.quorvane.qxc.project.key":"my project","x":"y"}})",
       {{"cloud.quorvane.qxc.project.key", "my_project"}, {"cloud.quorvane.qxc.project.url", ""}, {"x", "y"}}},
      {"multi-byte characters become one underscore",
       {{"QXC_PROJECT_KEY", "caf\xc3\xa9!"}},
       R"({"Labels":{}})",
       {{"cloud.quorvane.qxc.project.key", "caf__"}, {"cloud.quorvane.qxc.project.url", ""}}},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    EXPECT_EQ(LabelsOf(Modify(c.body)), c.want) << c.name;
  }
}

TEST(AttributesTest, BodiesWithoutLabelsOrNotJSONPassByteForByte) {
  Env env({{"QXC_PROJECT_KEY", "p"}});
  for (std::string body : {R"({"Image": "x",  "Labels": null})", R"({"Image":"x"})", "not json", R"(["Labels"])"}) {
    EXPECT_EQ(Modify(body), body);
  }
  // Labelled: only the labels object changes.
  EXPECT_EQ(Modify(R"({"Image": "x", "Big": 1152921504606846977, "Labels": {"a": "b"}})"),
            R"({"Image": "x", "Big": 1152921504606846977, "Labels": {"a": "b","cloud.quorvane.qxc.project.key":"p","cloud.quorvane.qxc.project.url":""}})");
}

TEST(AttributesTest, TheKeeperIsToldOfCreatesWithATextImage) {
  auto keeper = keeper::NewKeeper<broker::EngineState>(
      [](const broker::EngineStatePtr& s, const keeper::Action&) { return s; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = base::Go([keeper, ctx = ctx] { keeper->Run(std::make_shared<broker::CloudState>(ctx)); });
  auto seen = base::MakeChan<broker::ContainerCreatedAction>(8);
  ASSERT_TRUE(keeper->Subscribe([seen](const keeper::Action& a, const auto&, const auto&) {
    if (auto* c = a.As<broker::ContainerCreatedAction>()) seen.Send(*c).Ignore();
  }));

  auto rctx = lease::DiagnosisContext(lease::DirectRouteContext(base::Context(), 1), true);
  // The numeric image goes first: were it reported, it would be the first action received and the
  // checks below would fail. Neither body has labels, so the report does not depend on them.
  modifyContainerCreateRequest(rctx, "web", R"({"Image":7})", EnvProviders(), keeper.get());
  modifyContainerCreateRequest(rctx, "web", R"({"Image":"redis:7"})", EnvProviders(), keeper.get());
  auto got = seen.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Image, "redis:7");
  EXPECT_EQ(got->Name, "web");
  EXPECT_EQ(got->Idx, 1);
  EXPECT_TRUE(got->Diagnosis);
  // The keeper's task runs on this context, so cancel has to come before Wait, which would
  // otherwise have nothing to end it.
  cancel();
  run.Wait();
}

TEST(AttributesTest, TheMiddlewareSendsTheLabelledBodyWithItsLength) {
  Env env({{"QXC_PROJECT_KEY", "p"}});
  testkit::RecordingNext next(201, R"({"Id":"x","Warnings":[]})");
  auto h = AttributesAddingMiddleware(EnvProviders(), nullptr)(next.Handler());
  auto served = testkit::ServeOne(h, "POST", "/v1.44/containers/create?name=web", R"({"Labels":{}})");
  EXPECT_EQ(served.status, 201);
  ASSERT_EQ(next.reached().size(), 1u);
  auto got = next.reached()[0];
  EXPECT_EQ(LabelsOf(got.body)["cloud.quorvane.qxc.project.key"], "p") << got.body;
  // The labels make the body longer than the one sent, so the old length would no longer match.
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
}

}  // namespace
}  // namespace agent::velkor
