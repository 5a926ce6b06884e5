/*
 * Drives the helper protocol against a scripted in-memory helper, then once against a real shell
 * script. A Script carries the canned output and exit state in, and the arguments and input back
 * out. Fake gives an operation a FakeProgram pointing at that Script, so a test sets the answer,
 * calls Store, Get, Erase or List, and reads what was sent. One Script may serve several calls in
 * a row, each overwriting what the last one recorded, so expectations must directly follow their
 * call.
 */
#include "engine/cli/config/credentials/client/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/errdefs/errdefs.h"
#include "testing/support/tempdir.h"

namespace engine::cli::config::credentials::client {
namespace {

// What a fake helper was asked and what it answers.
struct Script {
  std::string out;
  // Makes Output return an ExitError beside the text in out; its first number, 1, appears in
  // messages as "exit status 1".
  bool fail = false;
  std::vector<std::string> args;
  std::string input;
};

class FakeProgram : public Program {
 public:
  // Arguments are recorded at construction, when the operation asks its ProgramFunc for a run and
  // before Output is called. The Script must outlive the program.
  FakeProgram(Script* s, std::vector<std::string> args) : s_(s) { s_->args = std::move(args); }
  void Input(std::unique_ptr<base::Reader> in) override {
    // Drained at once, so the reader need not live until Output. A read failure leaves a marker
    // that matches no expected request.
    auto all = base::ReadAll(*in);
    s_->input = all.ok() ? *all : "<unreadable>";
  }
  std::pair<std::string, base::Error> Output() override {
    return {s_->out, s_->fail ? base::Make<ExitError>(1, 0) : base::Error()};
  }

 private:
  Script* s_;
};

// The returned function captures the raw pointer, so the Script must outlive it; each call makes a
// new program over the same Script.
ProgramFunc Fake(Script* s) {
  return [s](std::vector<std::string> args) { return std::make_unique<FakeProgram>(s, std::move(args)); };
}

TEST(HelperProtocol, SendsEachOperationWithItsArgumentAndInput) {
  Script s;
  ASSERT_FALSE(Store(Fake(&s), {.ServerURL = "https://r.example", .Username = "u", .Secret = "<s&>"}));
  EXPECT_EQ(s.args, std::vector<std::string>{"store"});
  EXPECT_EQ(s.input,
            "{\"ServerURL\":\"https://r.example\",\"Username\":\"u\",\"Secret\":\"\\u003cs\\u0026\\u003e\"}\n");

  s.out = R"({"Username":"u","Secret":"pw"})";
  auto got = Get(Fake(&s), "r.example");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(s.args, std::vector<std::string>{"get"});
  // Get sends the bare address, with neither JSON quoting nor a trailing newline.
  EXPECT_EQ(s.input, "r.example");
  // The asked address stays when the answer has none.
  EXPECT_EQ(*got, (Credentials{.ServerURL = "r.example", .Username = "u", .Secret = "pw"}));

  s.out = "";
  ASSERT_FALSE(Erase(Fake(&s), "r.example"));
  EXPECT_EQ(s.args, std::vector<std::string>{"erase"});
  EXPECT_EQ(s.input, "r.example");

  s.out = R"({"https://a":"ua","b:5000":"ub"})";
  auto list = List(Fake(&s));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(s.args, std::vector<std::string>{"list"});
  // List has no address to give, yet still writes this fixed word to the helper's input.
  EXPECT_EQ(s.input, "unused");
  EXPECT_EQ(*list, (std::map<std::string, std::string>{{"https://a", "ua"}, {"b:5000", "ub"}}));
}

TEST(HelperProtocol, GetKeepsTheServerURLTheHelperGives) {
  // Keys in another letter case still fill their fields, and the unknown key is ignored. A server
  // URL in the answer replaces the asked one.
  Script s{.out = R"({"serverurl":"https://other","username":"u","secret":"x","extra":1})"};
  auto got = Get(Fake(&s), "asked");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ServerURL, "https://other");
  EXPECT_EQ(got->Secret, "x");
}

// Every case runs with a failing exit. Output that trims to a missing-username or missing-URL
// message replaces "exit status 1" as the cause; other output leaves the exit status there. The
// output is quoted trimmed, so "  boom \n" becomes `boom`.
TEST(HelperProtocol, FailuresNameTheOperationTheCauseAndTheOutput) {
  struct Case {
    const char* name;
    std::function<base::Error(const ProgramFunc&)> call;
    std::string out;
    std::string want;
  };
  auto get = [](const ProgramFunc& p) { return Get(p, "x").error(); };
  auto store = [](const ProgramFunc& p) { return Store(p, {.ServerURL = "x"}); };
  auto erase = [](const ProgramFunc& p) { return Erase(p, "x"); };
  auto list = [](const ProgramFunc& p) { return List(p).error(); };
  const Case cases[] = {
      {"get", get, "  boom \n", "error getting credentials - err: exit status 1, out: `boom`"},
      {"get missing user", get, "no credentials username\n",
       "error getting credentials - err: no credentials username, out: `no credentials username`"},
      {"store", store, "locked", "error storing credentials - err: exit status 1, out: `locked`"},
      {"store missing url", store, "no credentials server URL",
       "error storing credentials - err: no credentials server URL, out: `no credentials server URL`"},
      {"erase", erase, "", "error erasing credentials - err: exit status 1, out: ``"},
      // Only get turns the not-found answer into the not-found error.
      {"erase not found", erase, "credentials not found in native keychain",
       "error erasing credentials - err: exit status 1, out: `credentials not found in native keychain`"},
      {"list", list, "nope\n", "error listing credentials - err: exit status 1, out: `nope`"},
  };
  for (const auto& c : cases) {
    Script s{.out = c.out, .fail = true};
    base::Error err = c.call(Fake(&s));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_FALSE(IsErrCredentialsNotFound(err)) << c.name;
  }
}

// The trailing newline does not prevent the match, and the message comes back bare, without the
// "error getting credentials" text around other failures.
TEST(HelperProtocol, GetNotFoundAnswerIsTheNotFoundKind) {
  Script s{.out = "credentials not found in native keychain\n", .fail = true};
  auto got = Get(Fake(&s), "x");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsErrCredentialsNotFound(got.error()));
  EXPECT_TRUE(base::IsKind(got.error(), engine::errdefs::kNotFound));
  EXPECT_EQ(got.error().Message(), "credentials not found in native keychain");
}

// The helper exits successfully here, so the failures come from decoding alone. Empty output is no
// JSON object and fails Get, though Erase accepts it.
TEST(HelperProtocol, UndecodableAnswersFail) {
  Script s{.out = "not json"};
  EXPECT_FALSE(Get(Fake(&s), "x").ok());
  EXPECT_FALSE(List(Fake(&s)).ok());
  s.out = "";
  EXPECT_FALSE(Get(Fake(&s), "x").ok());
}

TEST(HelperErrors, KindsAndMessages) {
  EXPECT_TRUE(base::IsKind(NewErrCredentialsMissingServerURL(), engine::errdefs::kInvalidParameter));
  EXPECT_TRUE(base::IsKind(NewErrCredentialsMissingUsername(), engine::errdefs::kInvalidParameter));
  // The type test must still find the error underneath added context.
  EXPECT_TRUE(IsCredentialsMissingUsername(base::Wrap(NewErrCredentialsMissingUsername(), "ctx")));
  EXPECT_FALSE(IsCredentialsMissingServerURL(NewErrCredentialsMissingUsername()));
  EXPECT_TRUE(IsErrCredentialsNotFoundMessage(" credentials not found in native keychain\r\n"));
  // The whole message has to match; its beginning is not enough.
  EXPECT_FALSE(IsErrCredentialsNotFoundMessage("credentials not found"));
}

// The whole path through a real helper program found on PATH.
TEST(ShellHelper, RunsTheNamedProgramFromThePath) {
  testing::support::TempDir dir("helper_test");
  std::string log = dir.Path("calls");
  // The script answers by its first argument. For get it knows one address, "known", and for
  // another prints the not-found message and exits with 1. The shell's read fills the variable
  // even when the line has no newline, which matters because Get sends none.
  dir.Write("velkor-credential-qvtest",
            "#!/bin/sh\n"
            "read -r input\n"
            "echo \"$1 $input\" >> '" +
                log +
                "'\n"
                "case \"$1\" in\n"
                "  get) [ \"$input\" = known ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
                "       echo '{\"ServerURL\":\"known\",\"Username\":\"me\",\"Secret\":\"s3\"}' ;;\n"
                "  list) echo '{\"known\":\"me\"}' ;;\n"
                "esac\n",
            true);
  // The value is copied into old before setenv, which may invalidate the pointer getenv returned.
  const char* p = getenv("PATH");
  std::string old = p ? p : "";
  setenv("PATH", (dir.path() + ":" + old).c_str(), 1);
  auto helper = NewShellProgramFunc("velkor-credential-qvtest");
  auto got = Get(helper, "known");
  auto missing = Get(helper, "other");
  auto list = List(helper);
  // PATH is put back before the first ASSERT, since a failing ASSERT returns from the test and
  // would leave the changed path to later tests.
  setenv("PATH", old.c_str(), 1);

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Secret, "s3");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsErrCredentialsNotFound(missing.error()));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->at("known"), "me");
}

}  // namespace
}  // namespace engine::cli::config::credentials::client
