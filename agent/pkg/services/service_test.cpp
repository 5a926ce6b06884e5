/*
 * Checks how TOML files turn into services and how a folder of them is set up and read. The
 * loading tests give ServiceFromFile a path and compare the flag, the printed form and the error
 * that come back. The folder tests call NewConfigDirectory, and where that succeeds they change
 * files on disk and expect the next ReadConfig on the same object to see the change. A file that
 * fails to load is expected back as a service carrying its error, not left out.
 */
#include "agent/pkg/services/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/pkg/services/directory.h"
#include "agent/pkg/services/examples.h"
#include "testing/support/tempdir.h"

namespace agent::services {
namespace {

// One file to load and what must come back. The file name matters as much as the text: with no
// name key, "redis.toml" gives a service called "redis". For valid cases err stays empty and is
// not looked at.
struct FileCase {
  std::string label;
  std::string file;  // file name in the folder
  std::string text;
  bool valid;
  std::string shown;  // String()
  std::string err;    // the error's text, or a part of it for decoder messages
};

// The port cases sit on both sides of the limit: 1023 is refused and 1024 accepted. A missing
// local-port reads as 0 and so fails the same system port check.
TEST(ServiceFromFile, ReadsValidatesAndNames) {
  const std::vector<FileCase> cases = {
      {"name from the file", "redis.toml", "ports = [{local-port = 6379}]\nselector.image-names = [\"redis\"]\n", true,
       "redis (6379)", ""},
      {"name given", "redis.toml",
       "name = \"cache\"\nports = [{local-port = 6379}]\nselector.image-names = [\"redis\"]\n", true, "cache (6379)",
       ""},
      {"ports in order", "neo4j.toml",
       "ports = [{local-port = 7474}, {local-port = 7687}]\nselector.image-names = [\"neo4j\"]\n", true,
       "neo4j (7474, 7687)", ""},
      {"no bindings", "x.toml", "selector.image-names = [\"x\"]\n", true, "x (no ports configured)", ""},
      {"version 0.1", "x.toml", "version = \"0.1\"\nselector.image-names = [\"x\"]\n", true, "x (no ports configured)",
       ""},
      {"keys in any case, unknown keys ignored", "x.toml",
       "VERSION = \"0.1\"\nName = \"y\"\nextra = 3\nPorts = [{Local-Port = 2000, CONTAINER-PORT = 3000, more = 1}]\n"
       "[Selector]\nImage-Names = [\"x\"]\n",
       true, "y (2000)", ""},
      {"labels only", "x.toml", "ports = [{local-port = 2000}]\n[selector.labels]\nrole = \"db\"\n", true, "x (2000)",
       ""},
      {"unknown version", "x.toml", "version = \"0.2\"\nselector.image-names = [\"x\"]\n", false, "x (invalid)",
       "unknown schema version \"0.2\""},
      {"version as a number", "x.toml", "version = 0.1\nselector.image-names = [\"x\"]\n", false, "x (invalid)",
       "unparseable version: toml: line 1 (last key \"version\"): incompatible types: TOML value has type float; "
       "destination has type string"},
      {"not TOML", "x.toml", "ports = [\n", false, "x (invalid)", "unparseable version: toml: line"},
      {"system port", "x.toml", "ports = [{local-port = 1023}]\nselector.image-names = [\"x\"]\n", false,
       "x (invalid)", "invalid service: cannot bind to system port 1023"},
      {"lowest user port", "x.toml", "ports = [{local-port = 1024}]\nselector.image-names = [\"x\"]\n", true,
       "x (1024)", ""},
      {"missing local port", "x.toml", "ports = [{container-port = 5432}]\nselector.image-names = [\"x\"]\n", false,
       "x (invalid)", "invalid service: cannot bind to system port 0"},
      {"port bound twice", "x.toml",
       "ports = [{local-port = 5432}, {local-port = 5432, container-port = 1}]\nselector.image-names = [\"x\"]\n",
       false, "x (invalid)", "invalid service: multiple bindings to local port 5432"},
      {"port out of range", "x.toml", "ports = [{local-port = 70000}]\nselector.image-names = [\"x\"]\n", false,
       "x (invalid)", "unparseable service: toml: line 1 (last key \"ports.local-port\"): 70000 is out of range"},
      {"no selector", "x.toml", "ports = [{local-port = 2000}]\n", false, "x (invalid)",
       "invalid service: invalid selector: one of image-names or labels must be non-empty"},
      {"empty labels table", "x.toml", "ports = [{local-port = 2000}]\n[selector.labels]\n", false, "x (invalid)",
       "invalid service: invalid selector: one of image-names or labels must be non-empty"},
      {"invalid keeps the file's name", "x.toml", "name = \"y\"\nversion = \"9\"\n", false, "x (invalid)",
       "unknown schema version"},
      {"image names of the wrong type", "x.toml", "selector.image-names = \"x\"\n", false, "x (invalid)",
       "unparseable service: toml: line 1 (last key \"selector.image-names\"): incompatible types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, since nearly all of them write the same "x.toml".
    testing::support::TempDir dir("services_test");
    std::string path = dir.Write(c.file, c.text);
    auto [svc, ok] = ServiceFromFile(path);
    EXPECT_EQ(ok, c.valid);
    // The returned flag and the service's own IsValid must agree, because later readers of a
    // service have only the latter.
    EXPECT_EQ(svc.IsValid(), c.valid);
    EXPECT_EQ(svc.String(), c.shown);
    // The location is set for failed files too, so an error can be traced to its path.
    EXPECT_EQ(svc.location, path);
    if (c.valid) {
      EXPECT_FALSE(svc.Err);
    } else {
      // A search for a part, since some cases give only the start of a decoder message.
      EXPECT_NE(svc.Err.Message().find(c.err), std::string::npos) << svc.Err.Message();
      // A failed service keeps none of what was read. "port bound twice" has two ports and an
      // image name in its text, yet both lists must come back empty.
      EXPECT_TRUE(svc.Ports.empty());
      EXPECT_TRUE(svc.Selector.ImageNames.empty());
    }
  }
}

// A container port that is absent or 0 takes the local port: 2000 gives {2000, 2000}, 2001 with an
// explicit 0 gives {2001, 2001}, and 2002 with 80 keeps 80.
TEST(ServiceFromFile, ContainerPortDefaultsToLocalPort) {
  testing::support::TempDir dir("services_test");
  auto [svc, ok] = ServiceFromFile(dir.Write(
      "x.toml", "ports = [{local-port = 2000}, {local-port = 2001, container-port = 0}, {local-port = 2002, "
                "container-port = 80}]\nselector.image-names = [\"x\"]\n"));
  ASSERT_TRUE(ok) << svc.Err.Message();
  EXPECT_EQ(svc.Ports, (Ports{{2000, 2000}, {2001, 2001}, {2002, 80}}));
}

// The name comes from the path alone, "pg.toml" giving "pg", so a file that can't be opened still
// yields a service that can be named.
TEST(ServiceFromFile, MissingFileIsAnInvalidService) {
  auto [svc, ok] = ServiceFromFile("/nonexistent/folder/pg.toml");
  EXPECT_FALSE(ok);
  EXPECT_EQ(svc.Name, "pg");
  EXPECT_EQ(svc.Err.Message(), "open service config: open /nonexistent/folder/pg.toml: no such file or directory");
}

TEST(ConfigDirectory, WritesExamplesThatAreNeverRead) {
  testing::support::TempDir tmp("services_test");
  std::string path = tmp.Path("a/b/services");
  auto dir = NewConfigDirectory(path);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->Path(), path);
  // The count is fixed here and again after the examples are turned on, so adding or removing an
  // example means changing both.
  ASSERT_EQ(Examples().size(), 15u);
  for (const auto& f : Examples()) {
    std::string p = path + "/" + std::string(f.name) + ".example";
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
  }
  // A user's change to an example is replaced at the next start.
  tmp.Write("a/b/services/redis.toml.example", "changed");
  // The second call must accept a folder that already exists. The rewrite itself shows further
  // down, where the copy of this example has to load as valid, which the text "changed" would not.
  ASSERT_TRUE(NewConfigDirectory(path));
  auto cfg = dir->ReadConfig();
  ASSERT_TRUE(cfg);
  // With nothing but example files in the folder the result is an empty list, not an error.
  EXPECT_TRUE(cfg->empty());

  // Every example turned on is valid, with the bindings its table gives.
  std::map<std::string, std::string> shown;
  for (const auto& f : Examples()) {
    std::string on = path + "/" + std::string(f.name);
    // Dropping the ".example" ending is what turns an example on.
    std::filesystem::copy_file(on + ".example", on);
  }
  // This name does end in ".toml", but ".example" before it keeps it out. Its text is broken on
  // purpose: if it were read, there would be a sixteenth, invalid entry.
  tmp.Write("a/b/services/skipped.example.toml", "not = [");
  cfg = dir->ReadConfig();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->size(), 15u);
  for (const auto& s : *cfg) {
    EXPECT_TRUE(s.IsValid()) << s.Name << ": " << s.Err.Message();
    shown[s.Name] = s.String();
  }
  EXPECT_EQ(shown["neo4j"], "neo4j (7474, 7687)");
  EXPECT_EQ(shown["postgres"], "postgres (5432)");
  EXPECT_EQ(shown["kafka"], "kafka (9092)");
  EXPECT_EQ((*cfg)[0].Name, "cassandra");
  // String() shows local ports only, so kafka's differing container port, 9093 behind local 9092,
  // has to be checked on Ports.
  for (const auto& s : *cfg)
    if (s.Name == "kafka") EXPECT_EQ(s.Ports, (Ports{{9092, 9093}}));
}

// The invalid "a" comes last although its name sorts first, so validity is compared before the
// name. "d.txt" is left out for its ending, though its text would be valid.
TEST(ConfigDirectory, ValidServicesComeFirstInNameOrder) {
  testing::support::TempDir tmp("services_test");
  auto dir = NewConfigDirectory(tmp.path());
  ASSERT_TRUE(dir);
  tmp.Write("b.toml", "selector.image-names = [\"b\"]\n");
  tmp.Write("a.toml", "version = \"7\"\n");
  tmp.Write("c.toml", "selector.image-names = [\"c\"]\n");
  tmp.Write("d.txt", "selector.image-names = [\"d\"]\n");
  auto cfg = dir->ReadConfig();
  ASSERT_TRUE(cfg);
  std::vector<std::string> names;
  for (const auto& s : *cfg) names.push_back(s.String());
  EXPECT_EQ(names, (std::vector<std::string>{"b (no ports configured)", "c (no ports configured)", "a (invalid)"}));
}

// A regular file stands where the parent folder should be, so creating the folder must fail.
TEST(ConfigDirectory, FolderThatCannotBeMade) {
  testing::support::TempDir tmp("services_test");
  std::string file = tmp.Write("file", "x");
  auto dir = NewConfigDirectory(file + "/services");
  ASSERT_FALSE(dir);
  // rfind from position 0 tests for a prefix. The rest of the message is the system's own text and
  // is left open.
  EXPECT_EQ(dir.error().Message().rfind("create service config directory at path \"" + file + "/services\": ", 0), 0u)
      << dir.error().Message();
}

}  // namespace
}  // namespace agent::services
