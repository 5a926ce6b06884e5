// The stand-in cloud program as a user runs it: the properties file it
// writes points every cloud endpoint the program posts to (zones,
// telemetry, the event, error and usage ingestion) at a server that takes
// them, so a program started against it logs no failed submission.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "testing/support/tempdir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(StandinCloud, PropertiesPointEveryEndpointAtAServerThatTakesIt) {
  testing::support::TempDir dir("standin_test");
  const std::string home = dir.Path("home");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string prog = QV_STANDIN_CLOUD;
  char* argv[] = {prog.data(), const_cast<char*>(home.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The token line comes last, after the file is written.
  std::string printed;
  char buf[4096];
  while (printed.find("QX_CLOUD_TOKEN=") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  EXPECT_NE(printed.find("export 'QX_DESKTOP_API_URL=http://127.0.0.1:"), std::string::npos) << printed;

  std::map<std::string, std::string> props;
  std::ifstream f(home + "/.quorvane.properties");
  for (std::string line; std::getline(f, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"cloud.discovery.endpoint", "cloud.telemetry.endpoint"}) EXPECT_TRUE(props.count(key)) << key;
  // The event ingestion where the program posts it: under the cloud API.
  const std::string api_marker = "export 'QX_DESKTOP_API_URL=";
  const size_t at = printed.find(api_marker);
  ASSERT_NE(at, std::string::npos) << printed;
  const size_t from = at + api_marker.size();
  const std::string api = printed.substr(from, printed.find('\'', from) - from);
  for (const char* path : {"/usage/ingest/velkor", "/usage/ingest/errors", "/usage/ingest/system"})
    props[std::string("ingest ") + path] = api + path;

  base::http::Client c;
  for (const auto& [key, url] : props) {
    SCOPED_TRACE(key);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = key == "cloud.discovery.endpoint"
                    ? c.Get(ctx, url)
                    : c.Post(ctx, url, "application/json", base::http::StringBody("[]"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_NE((*resp)->status, 404) << url;
    (*resp)->body->Close().Ignore();
    cancel();
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
