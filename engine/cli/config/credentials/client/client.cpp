/*
 * Talks to a credential helper program: each operation starts it with one action word, passes the
 * request on standard input and reads the reply from its output. Run performs that exchange, and
 * RunFailure turns a failed one into an error that names the operation. Replies to "get" and
 * "list" are decoded as JSON, while those to "store" and "erase" matter only on failure.
 */
#include "engine/cli/config/credentials/client/client.h"

#include <memory>

#include "base/json/codec.h"
#include "base/json/stream.h"
#include "base/strings.h"

namespace engine::cli::config::credentials::client {
namespace {

base::Error RunFailure(std::string_view doing, std::string_view out, const base::Error& run_err) {
  // The helper explains itself in its output, so a recognized message there replaces the bare run
  // error as the cause.
  std::string trimmed(base::TrimSpace(out));
  base::Error cause = run_err;
  if (IsCredentialsMissingServerURLMessage(trimmed)) {
    cause = NewErrCredentialsMissingServerURL();
  } else if (IsCredentialsMissingUsernameMessage(trimmed)) {
    cause = NewErrCredentialsMissingUsername();
  }
  return base::Errorf("error {} credentials - err: {}, out: `{}`", doing, cause, trimmed);
}

std::pair<std::string, base::Error> Run(const ProgramFunc& program, const char* action, std::string input) {
  auto cmd = program({action});
  // The factory may return no command, which becomes an error instead of a null dereference.
  if (!cmd) return {"", base::Errorf("no program for {}", base::Quote(action))};
  cmd->Input(std::make_unique<base::StringReader>(std::move(input)));
  return cmd->Output();
}

template <typename T>
base::Error DecodeOne(const std::string& text, T* v) {
  base::StringReader r(text);
  base::json::Decoder dec(r);
  return dec.Decode(v);
}

}  // namespace

base::Error Store(const ProgramFunc& program, const Credentials& creds) {
  auto body = base::json::Marshal(creds);
  if (!body) return body.error();
  auto [out, err] = Run(program, "store", *body + "\n");
  if (err) return RunFailure("storing", out, err);
  return base::Error();
}

base::Result<Credentials> Get(const ProgramFunc& program, const std::string& serverURL) {
  auto [out, err] = Run(program, "get", serverURL);
  if (err) {
    // This comes before RunFailure so that callers can tell a missing login from a broken helper.
    if (IsErrCredentialsNotFoundMessage(out)) return NewErrCredentialsNotFound();
    return RunFailure("getting", out, err);
  }
  // The requested address is filled in first and remains if the reply does not name one.
  Credentials resp{.ServerURL = serverURL};
  if (auto derr = DecodeOne(out, &resp)) return derr;
  return resp;
}

base::Error Erase(const ProgramFunc& program, const std::string& serverURL) {
  auto [out, err] = Run(program, "erase", serverURL);
  if (err) return RunFailure("erasing", out, err);
  return base::Error();
}

base::Result<std::map<std::string, std::string>> List(const ProgramFunc& program) {
  auto [out, err] = Run(program, "list", "unused");
  if (err) return RunFailure("listing", out, err);
  std::map<std::string, std::string> resp;
  if (auto derr = DecodeOne(out, &resp)) return derr;
  return resp;
}

}  // namespace engine::cli::config::credentials::client
