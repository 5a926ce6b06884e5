// The runtime chosen on entering Running: the stored one while it is still
// there, else the default (configured, the CLI's current context, the
// embedded runtime when enabled, the first local engine, the cloud). Over
// real CLI context folders, configuration files and state files.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "agent/pkg/config/config.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/state/store.h"
#include "engine/cli/config/config.h"
#include "engine/cli/context/store/any_codec.h"
#include "engine/cli/context/store/store.h"
#include "engine/cli/context/store/velkor_context.h"
#include "desktop/pkg/ui/run.h"
#include "testing/support/tempdir.h"

namespace desktop::ui {
namespace {

namespace store = engine::cli::context::store;
namespace logs = core::logs;

// An empty type means that no runtime was saved. The name matters for local engines; the cloud and
// embedded rows leave it empty.
struct Stored {
  std::string type, name;
  std::optional<bool> orgEnabled;  // none: no organization stored
};

// The rows below fill these fields by position, so a new field belongs at the end or every row
// must be changed. Fields a row leaves out keep their defaults: no warning and no error expected.
struct Case {
  std::string name;
  std::vector<std::string> contexts;  // CLI contexts, each with an engine host
  std::string current;                // the CLI's current context
  std::string configured;             // default-runtime in desktop.toml
  bool embedded = false;              // the embedded runtime is enabled
  Stored stored;
  selectedRuntime want;
  std::string warn;   // "Saved runtime no longer available..." with these attributes
  bool error = false;  // "Could not find user-configured default runtime..."
};

// The host follows the same pattern as the endpoints written for each context below; the two must
// change together.
selectedRuntime Local(const std::string& name) {
  return {"local", name, "unix:///run/" + name + ".sock"};
}

std::string Text(const selectedRuntime& r) { return r.runtimeType + "/" + r.name + "/" + r.host; }

// Joins the attributes in the order they were logged, as in "type=local name=orbstack". The
// comparison is exact, so a row expecting "type=qxc" also checks that no empty name is logged.
std::string Attrs(const logs::Record& r) {
  std::string out;
  for (const auto& a : r.attrs) out += (out.empty() ? "" : " ") + a.key + "=" + a.value.Text();
  return out;
}

// Each row builds its own CLI folder, configuration and state file, asks initialRuntime once, then
// compares the runtime and the log lines. A failed ASSERT ends the whole test and skips the
// remaining rows, while a failed EXPECT lets them run.
TEST(InitialRuntime, ChoosesTheStoredThenTheDefaultRuntime) {
  const selectedRuntime cloud = cloudRuntime(), embedded = embeddedRuntime();
  // Several rows set two sources against each other to pin their order. "stored local engine" is
  // configured for the cloud yet wants orbstack, so the stored one wins. In "stored embedded,
  // disabled" the stored runtime is refused with a warning, and the configured qxc then gives the
  // cloud rather than the current context colima.
  const std::vector<Case> cases = {
      // The default, with nothing stored.
      {"no contexts: the CLI's own default engine", {}, "", "", false, {}, {"local", "default", "unix:///var/run/velkor.sock"}},
      {"no contexts, embedded enabled", {}, "", "", true, {}, embedded},
      {"the current context first", {"colima", "orbstack"}, "orbstack", "", true, {}, Local("orbstack")},
      {"no current one: embedded when enabled", {"colima", "orbstack"}, "", "", true, {}, embedded},
      {"no current one: the first local engine", {"colima", "orbstack"}, "", "", false, {}, Local("colima")},
      {"a current context that is gone counts as none", {"colima"}, "gone", "", false, {}, Local("colima")},
      {"configured cloud", {"colima"}, "colima", "qxc", false, {}, cloud},
      {"configured engine by name", {"colima", "orbstack"}, "colima", "orbstack", true, {}, Local("orbstack")},
      {"configured embedded when enabled", {"colima"}, "colima", "embedded", true, {}, embedded},
      {"configured embedded when disabled: on without a line", {"colima"}, "colima", "embedded", false, {},
       Local("colima")},
      {"configured name that matches none", {"colima"}, "colima", "nosuch", false, {}, Local("colima"), "", true},
      // What was stored, while it is still there.
      {"stored cloud without an organization", {"colima"}, "colima", "", false, {"qxc", ""}, cloud},
      {"stored cloud of an enabled organization", {"colima"}, "colima", "", false, {"qxc", "", true}, cloud},
      {"stored cloud of a disabled organization", {"colima"}, "colima", "", false, {"qxc", "", false},
       Local("colima"), "type=qxc"},
      {"stored local engine", {"colima", "orbstack"}, "colima", "qxc", false, {"local", "orbstack"},
       Local("orbstack")},
      {"stored local engine that was removed", {"colima"}, "colima", "", false, {"local", "orbstack"},
       Local("colima"), "type=local name=orbstack"},
      {"stored embedded, enabled", {"colima"}, "colima", "", true, {"embedded", ""}, embedded},
      {"stored embedded, disabled", {"colima"}, "colima", "qxc", false, {"embedded", ""}, cloud, "type=embedded"},
      {"stored type that is unknown", {"colima"}, "colima", "", false, {"vm", ""}, Local("colima"), "type=vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no context or saved state carries over to the next.
    testing::support::TempDir dir("initial_runtime");
    // The CLI's folder: its contexts and its current one.
    engine::cli::config::SetDir(dir.Path("velkor"));
    auto contexts = store::New(dir.Path("velkor/contexts"), store::DefaultContextStoreConfig());
    for (const auto& name : c.contexts) {
      ASSERT_FALSE(contexts.CreateOrUpdate(
          {.Name = name,
           .Metadata = store::Any::Of(store::VelkorContext{.Description = name}),
           .Endpoints = {{"velkor", store::Any::Of(store::EndpointMetaBase{.Host = "unix:///run/" + name + ".sock"})}}}));
    }
    // Written for every row. Without a current context the value is an empty string, and in the
    // "gone" row it names a context that was never created.
    dir.Write("velkor/config.json", "{\"currentContext\": \"" + c.current + "\"}");
    // The desktop's configuration file.
    if (!c.configured.empty()) dir.Write("config/desktop.toml", "default-runtime = \"" + c.configured + "\"\n");
    // Both folders are given explicitly, so the configuration of the machine running the test is
    // not read.
    auto conf = core::config::NewWithOpts(
        {core::config::WithDesktopConfig(), core::config::WithFolders(dir.Path("home"), dir.Path("config")),
         core::config::WithKernelRelease([e = c.embedded]() -> base::Result<std::string> {
           // The kernel release decides whether the embedded runtime is enabled: 23.1.0 turns it
           // on, 19.0.0 leaves it off. The assertion on Enabled below confirms this before the row
           // relies on it.
           return std::string(e ? "23.1.0" : "19.0.0");
         })});
    ASSERT_TRUE(conf.ok()) << conf.error().Message();
    ASSERT_EQ((*conf)->Get().EmbeddedRuntime.Enabled, c.embedded);
    // The state file as the shell left it.
    auto st = core::state::NewStore({core::state::WithDir(dir.Path("state"))});
    // Without a type nothing is saved, which leaves the state of a first start.
    if (!c.stored.type.empty()) st->SaveRuntime(c.stored.type, c.stored.name);
    // An absent value and false differ: absent saves no organization, and the stored cloud is
    // kept; false saves a disabled one, and the cloud is refused.
    if (c.stored.orgEnabled) st->SaveOrganization({.ID = "org-1", .Name = "Acme", .Enabled = *c.stored.orgEnabled});
    // A second store on the same folder, so the choice rests on what was written to disk and not
    // on what the first store holds in memory.
    auto reread = core::state::NewStore({core::state::WithDir(dir.Path("state"))});

    auto rec = std::make_shared<logs::RecordingHandler>();
    logs::SetLogger(logs::Slog(rec));  // the CLI's reading logs here
    const selectedRuntime got = initialRuntime(**conf, logs::Slog(rec), reread->State());
    EXPECT_EQ(Text(got), Text(c.want));

    // The recorder also receives what the CLI's reading logs, so records are picked by message and
    // others are ignored.
    std::vector<logs::Record> warns, errors;
    for (const auto& r : rec->Records()) {
      if (r.message == "Saved runtime no longer available. Falling back to default") warns.push_back(r);
      if (r.message == "Could not find user-configured default runtime. Falling back to default behavior.")
        errors.push_back(r);
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty());
    } else {
      // Must be an ASSERT: the lines after it index the first record.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].level, logs::Level::Warn);
      EXPECT_EQ(Attrs(warns[0]), c.warn);
    }
    // Checked for rows without an error too, so an unexpected line fails them.
    ASSERT_EQ(errors.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(errors[0].level, logs::Level::Error);
      EXPECT_EQ(Attrs(errors[0]), "name=" + c.configured);
    }
  }
}

}  // namespace
}  // namespace desktop::ui
