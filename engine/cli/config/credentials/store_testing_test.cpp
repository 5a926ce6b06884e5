// The helper double of store_testing.h (compiled with the tests only).
#include "engine/cli/config/credentials/store_testing.h"

#include "base/json/codec.h"

namespace engine::cli::config::credentials::testing {
namespace {

// One run of a helper, used as a real one is: Input takes what would be stdin, then Output does
// the work. What must outlast the run lives in the Keychain, which is not owned and must outlive
// the program.
class KeychainProgram : public client::Program {
 public:
  KeychainProgram(Keychain* k, std::string action) : k_(k), action_(std::move(action)) {}
  void Input(std::unique_ptr<base::Reader> in) override { input_ = base::ReadAll(*in).value_or(""); }
  std::pair<std::string, base::Error> Output() override {
    // Recorded before the broken check, so failed calls are listed too, for example "get r".
    k_->calls.push_back(action_ + " " + input_);
    auto fail = [](std::string out) { return std::make_pair(out, base::Make<client::ExitError>(1, 0)); };
    if (k_->broken) return fail("keychain locked");
    if (action_ == "store") {
      client::Credentials c;
      if (base::json::Unmarshal(input_, &c)) return fail("bad input");
      k_->entries[c.ServerURL] = c;
      return {"", base::Error()};
    }
    if (action_ == "get") {
      auto it = k_->entries.find(input_);
      // The message ends in a newline, as a program's printed line does, so the not-found match
      // must cope with it.
      if (it == k_->entries.end()) return fail("credentials not found in native keychain\n");
      return {base::json::Marshal(it->second).value_or(""), base::Error()};
    }
    if (action_ == "erase") {
      k_->entries.erase(input_);
      return {"", base::Error()};
    }
    // Any other action is answered as a list: addresses with user names, no secrets.
    std::map<std::string, std::string> list;
    for (const auto& [url, c] : k_->entries) list[url] = c.Username;
    return {base::json::Marshal(list).value_or(""), base::Error()};
  }

 private:
  Keychain* k_;
  std::string action_;
  std::string input_;
};

}  // namespace

client::ProgramFunc KeychainHelper(Keychain* k) {
  return [k](std::vector<std::string> args) { return std::make_unique<KeychainProgram>(k, args.at(0)); };
}

}  // namespace engine::cli::config::credentials::testing
