// The container check through a real agent whose local runtime is podman's
// engine service, pulling from the stand-in registry on loopback (podman's
// registries.conf sends the public registry there): a container of the
// check's name left by an earlier run, a clean run, and a pull that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/pkg/agent/agent.h"
#include "agent/pkg/logs/recording_handler.h"
#include "agent/pkg/state/store.h"
#include "base/exec.h"
#include "desktop/pkg/ui/checks/checks.h"
#include "testing/cloud/agent_peers.h"
#include "testing/e2e/podman.h"
#include "testing/registry/registry.h"
#include "testing/support/tempdir.h"

namespace desktop::ui::checks {
namespace {

using namespace std::chrono_literals;
namespace reg = ::testing::registry;

// A one-file image stored under library/hello-world:linux: the layer an
// uncompressed tar, so its digest is its diff id.
base::Error PushDiagnosisImage(reg::Registry& r, const std::string& dir) {
  std::filesystem::create_directories(dir + "/layer");
  std::ofstream(dir + "/layer/hello") << "hello\n";
  base::exec::Cmd tar{.Path = "/bin/tar", .Args = {"-C", dir + "/layer", "-cf", dir + "/layer.tar", "hello"},
                      .CombineStderr = true};
  if (auto [out, err] = tar.Output(base::Background()); err) return base::Wrap(err, "tar: " + out);
  std::ifstream in(dir + "/layer.tar", std::ios::binary);
  std::string layer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string layerDigest = r.AddBlob(layer);
  const std::string config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/hello"]},)"
                             R"("rootfs":{"type":"layers","diff_ids":[")" + layerDigest + R"("]}})";
  const std::string configDigest = r.AddBlob(config);
  r.PutManifest("library/hello-world", "linux", "application/vnd.oci.image.manifest.v1+json",
                R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                    configDigest + R"(","size":)" + std::to_string(config.size()) +
                    R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
                    layerDigest + R"(","size":)" + std::to_string(layer.size()) + "}]}");
  return base::Error();
}

class PodmanSelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = reg::Registry::Start({.tls = false, .token_auth = false});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    registry = std::move(*r);
    ASSERT_FALSE(PushDiagnosisImage(*registry, dir.Path("image")));
    auto e = ::testing::e2e::Podman::Start(dir.path(), 0, {},
                                           "[[registry]]\nprefix = \"velkor.io\"\nlocation = \"" + registry->Host() +
                                               "\"\ninsecure = true\n");
    ASSERT_TRUE(e.ok()) << e.error().Message();
    podman = std::move(*e);

    auto p = ::testing::cloud::AgentPeers::Start();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers = std::move(*p);
    auto c = agent::config::NewWithOpts({agent::config::WithFolders(dir.Path("home"), dir.Path("config"))});
    ASSERT_TRUE(c.ok());
    (*c)->Override(peers->Overrides());
    auto keys = agent::tunnel::NewKeyPair();
    agent = agent::agent::New({agent::agent::WithConfig(*c),
                               agent::agent::WithStore(agent::state::NewStore({agent::state::WithEphemeralStorage()})),
                               agent::agent::WithTokenSource(peers->Source(peers->ServiceToken("rt-1", "svc|1"))),
                               agent::agent::WithKeys(*keys), agent::agent::WithLogger(agent::logs::Slog(rec)),
                               agent::agent::WithStateDir(dir.Path("state"))});
    auto url = agent->Start();
    ASSERT_TRUE(url.ok()) << url.error().Message();
    address = *url;
    base::Select(base::OnRecv(agent->Ready()), base::OnDone(base::WithTimeout(base::Background(), 30s).first));
    agent->SwitchTo("local", "podman", podman->Host());
  }
  void TearDown() override {
    if (agent) {
      agent->Stop();
      (void)agent->Done().Recv();
    }
    podman.reset();
  }

  // The container check alone, as the shell runs it.
  agent::diagnosis::Check RunCheck() {
    auto run = RunSelfCheck(base::Background(), {NewContainerCreateCheck(address, kCheckTimeout)},
                            agent::logs::Slog(rec), nullptr);
    EXPECT_EQ(run.Checks.size(), 1u);
    return run.Checks.empty() ? agent::diagnosis::Check{} : run.Checks[0];
  }
  // The names of every container podman holds, one a line.
  std::string Names() {
    auto out = podman->Run({"ps", "-a", "--format", "{{.Names}}"});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : "";
  }

  ::testing::support::TempDir dir{"checks_podman"};
  std::unique_ptr<reg::Registry> registry;
  std::unique_ptr<::testing::e2e::Podman> podman;
  std::unique_ptr<::testing::cloud::AgentPeers> peers;
  std::shared_ptr<agent::logs::RecordingHandler> rec = std::make_shared<agent::logs::RecordingHandler>();
  std::shared_ptr<agent::agent::Agent> agent;
  std::string address;
};

TEST_F(PodmanSelfCheck, TheContainerCheckPassesOnPodmanAndReportsAFailedPull) {
  // Left by an earlier run that ended before its clean-up: podman refuses
  // the name with its own status, and the check still clears it.
  ASSERT_TRUE(podman->Run({"create", "--name", kDiagnosisContainer, ::testing::e2e::kImage}).ok());
  auto leftover = RunCheck();
  EXPECT_TRUE(leftover.Ok()) << leftover.Error();
  EXPECT_EQ(Names().find(kDiagnosisContainer), std::string::npos) << Names();

  // A clean run pulls the image from the registry, creates and removes.
  auto clean = RunCheck();
  EXPECT_TRUE(clean.Ok()) << clean.Error();
  EXPECT_EQ(Names().find(kDiagnosisContainer), std::string::npos) << Names();
  auto images = podman->Run({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  ASSERT_TRUE(images.ok());
  EXPECT_NE(images->find("velkor.io/library/hello-world:linux"), std::string::npos) << *images;

  // The registry has lost the image: the pull's error record fails the
  // check, although the engine still holds an older copy.
  registry->FailNext("/manifests/linux", 404, 1000);
  auto failed = RunCheck();
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().rfind("image pull: ", 0), 0u) << failed.Error();
  EXPECT_EQ(Names().find(kDiagnosisContainer), std::string::npos) << Names();
}

}  // namespace
}  // namespace desktop::ui::checks
