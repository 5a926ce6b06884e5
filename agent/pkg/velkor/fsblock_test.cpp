/*
 * Sends container creates through the file-system block and checks both sides of its decision: a
 * refusal has the exact text and never reaches the next handler, while a passed call reaches it
 * once with its body unchanged. RecordingNext stands in for the rest of the chain and answers 201,
 * so a 400 can only come from the block. The last test checks the path rule directly.
 */
#include "agent/pkg/velkor/fsblock.h"

#include <gtest/gtest.h>

#include "agent/pkg/velkor/support_test.h"

namespace agent::velkor {
namespace {

// Spells the label out instead of using the constant, so a change to the label clients must set
// fails these tests. It covers the text for an empty machine name.
std::string Forbidden(const std::string& source) {
  return "Access to the filesystem is forbidden. Attempted to mount '" + source +
         "'. Set 'com.quorvane.allow-filesystem-access' label to 'true' to force it.";
}

TEST(FileSystemBlockTest, BindsOfHostPathsAreRefusedUnlessAllowed) {
  // Some rows fix less obvious rules. "/dev" is refused although "/dev/fuse" passes, because the
  // allowed prefixes end in a slash. "//var/run/velkor.sock" passes because it is cleaned first,
  // while "//Users/me" is still refused and named as written. A named volume passes, as does
  // "/nocolon", which yields no bind to judge, and "{nope" goes on undecoded.
  struct Case {
    std::string name, body;
    int status;
    std::string refused;  // the source named, when refused
  } cases[] = {
      {"host folder", R"({"HostConfig":{"Binds":["/Users/me/project:/src"]}})", 400, "/Users/me/project"},
      {"allowed", R"({"Labels":{"com.quorvane.allow-filesystem-access":"true"},"HostConfig":{"Binds":["/Users/me:/s"]}})",
       201, ""},
      {"TRUE is not true", R"({"Labels":{"com.quorvane.allow-filesystem-access":"TRUE"},"HostConfig":{"Binds":["/Users/me:/s"]}})",
       400, "/Users/me"},
      {"yes is not true", R"({"Labels":{"com.quorvane.allow-filesystem-access":"yes"},"HostConfig":{"Binds":["/Users/me:/s"]}})",
       400, "/Users/me"},
      {"machine paths", R"({"HostConfig":{"Binds":["/var/run/velkor.sock:/s","/dev/fuse:/f","/sys/fs/cgroup:/c","/lib/modules:/m"]}})",
       201, ""},
      {"/dev itself", R"({"HostConfig":{"Binds":["/dev:/dev"]}})", 400, "/dev"},
      {"unclean host path", R"({"HostConfig":{"Binds":["//Users/me:/x"]}})", 400, "//Users/me"},
      {"unclean socket path", R"({"HostConfig":{"Binds":["//var/run/velkor.sock:/s"]}})", 201, ""},
      {"named volume and a text without colon", R"({"HostConfig":{"Binds":["data:/var/lib/data","/nocolon"]}})", 201, ""},
      {"bind mount of a host folder", R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/Users/me","Target":"/x"}]}})",
       400, "/Users/me"},
      {"bind mount, type in capitals", R"({"HostConfig":{"Mounts":[{"Type":"BIND","Source":"/Users/me","Target":"/x"}]}})",
       400, "/Users/me"},
      {"bind mount allowed",
       R"({"Labels":{"com.quorvane.allow-filesystem-access":"true"},"HostConfig":{"Mounts":[{"Type":"bind","Source":"/Users/me","Target":"/x"}]}})",
       201, ""},
      {"bind mount of a machine path",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/var/run/velkor.sock","Target":"/s"}]}})", 201, ""},
      {"volume and tmpfs mounts",
       R"({"HostConfig":{"Mounts":[{"Type":"volume","Source":"data","Target":"/d"},{"Type":"tmpfs","Target":"/t"}]}})",
       201, ""},
      {"a bind after a harmless one",
       R"({"HostConfig":{"Binds":["data:/d"],"Mounts":[{"Type":"volume","Source":"v","Target":"/v"},{"Type":"bind","Source":"/etc","Target":"/e"}]}})",
       400, "/etc"},
      {"first refused is named", R"({"HostConfig":{"Binds":["/a:/a","/b:/b"]}})", 400, "/a"},
      {"not json", "{nope", 201, ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so the count of calls reached starts at zero.
    testkit::RecordingNext next(201, "{}");
    auto h = BlockFileSystemAccessMiddleware(logs::Slog())(next.Handler());
    auto served = testkit::ServeOne(h, "POST", "/v1.44/containers/create", c.body);
    EXPECT_EQ(served.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(served.body, Forbidden(c.refused)) << c.name;
      EXPECT_TRUE(next.reached().empty()) << c.name;
    } else {
      // Asserted, not expected, because the next line reads element 0.
      ASSERT_EQ(next.reached().size(), 1u) << c.name;
      EXPECT_EQ(next.reached()[0].body, c.body) << c.name;
    }
  }
}

// A machine name adds a second sentence after the usual refusal; the first part must stay the
// same, which is why Forbidden is reused.
TEST(FileSystemBlockTest, TheRefusalOnAVMSaysThePathIsTheVMs) {
  testkit::RecordingNext next(201, "{}");
  auto h = BlockFileSystemAccessMiddleware(logs::Slog(), "the VM")(next.Handler());
  auto served = testkit::ServeOne(h, "POST", "/v1.44/containers/create",
                                  R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/home/me","Target":"/x"}]}})");
  EXPECT_EQ(served.status, 400);
  EXPECT_EQ(served.body, Forbidden("/home/me") +
                             " On this runtime the path is the VM's, not the host's: the label mounts the VM's '/home/me'.");
}

TEST(FileSystemBlockTest, MountablePathsAreJudgedAfterCleaning) {
  // "/dev/../dev/fuse" cleans to "/dev/fuse" and passes; "/dev/../Users" cleans to "/Users", so
  // its "/dev/" start does not help it.
  EXPECT_TRUE(isVMMountablePath("/dev/../dev/fuse"));
  EXPECT_FALSE(isVMMountablePath("/dev/../Users"));
  // The bare directory lacks the slash that the "/lib/" prefix asks for.
  EXPECT_FALSE(isVMMountablePath("/lib"));
}

}  // namespace
}  // namespace agent::velkor
