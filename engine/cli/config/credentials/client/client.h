// The credential-helper protocol: each operation runs the helper once with
// one argument ("store", "get", "erase", "list"), writes its request on the
// helper's standard input and reads the answer from its standard output.
//
//   auto helper = NewShellProgramFunc("velkor-credential-pass");
//   if (auto err = client::Store(helper, {.ServerURL = url, .Username = u, .Secret = pw})) ...
//   auto creds = client::Get(helper, url);     // IsErrCredentialsNotFound when none
#pragma once

#include <map>
#include <string>

#include "base/json/record.h"
#include "base/result.h"
#include "engine/cli/config/credentials/client/errors.h"
#include "engine/cli/config/credentials/client/program.h"

namespace engine::cli::config::credentials::client {

// A login as the helpers exchange it.
struct Credentials {
  std::string ServerURL;
  std::string Username;
  std::string Secret;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};
QV_JSON_RECORD(Credentials, QV_FIELD(ServerURL), QV_FIELD(Username), QV_FIELD(Secret));

// Failures of a run read "error <doing> credentials - err: <cause>, out:
// `<trimmed output>`", the cause being the helper's refusal of an incomplete
// record when its output says so, else the run's failure.

// Stores the login.
[[nodiscard]] base::Error Store(const ProgramFunc& program, const Credentials& creds);
// The login for serverURL; errCredentialsNotFound when the helper has none.
// Fails also when the answer is no Credentials object.
[[nodiscard]] base::Result<Credentials> Get(const ProgramFunc& program, const std::string& serverURL);
// Deletes the login for serverURL.
[[nodiscard]] base::Error Erase(const ProgramFunc& program, const std::string& serverURL);
// The user name of every stored login, by server URL. Fails also when the
// answer is no JSON object of texts.
[[nodiscard]] base::Result<std::map<std::string, std::string>> List(const ProgramFunc& program);

}  // namespace engine::cli::config::credentials::client
