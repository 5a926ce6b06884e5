/*
 * Exercises ContextStore on real folders, through its own writes and through meta.json files
 * placed by hand. The fixture gives each test an empty temporary folder and a store rooted there.
 * Files in folders whose names are no hash are read with getByID or List, since GetMetadata looks
 * only in the hashed folder. Several tests compare exact file text, modes and error messages, so a
 * change to the written form or to a message shows up here.
 */
#include "engine/cli/context/store/store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "engine/errdefs/errdefs.h"
#include "testing/support/tempdir.h"

namespace engine::cli::context::store {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::vector<Metadata>& list) {
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.Name);
  return names;
}

class ContextStoreTest : public ::testing::Test {
 protected:
  // Works out the hashed folder with SHA256Hex directly, so the tests do not rely on contextdirOf
  // to check itself.
  std::string MetaDir(const std::string& name) { return tmp_.Path("meta/" + base::SHA256Hex(name)); }
  // A metadata file written by hand at a folder path of our choice.
  void WriteRaw(const std::string& folder, const std::string& json) {
    tmp_.Write("meta/" + folder + "/meta.json", json);
  }

  // Must be declared before store_: members are initialised in order, and store_ takes its root
  // from this folder.
  testing::support::TempDir tmp_{"context_store_test"};
  ContextStore store_ = New(tmp_.path(), DefaultContextStoreConfig());
};

TEST_F(ContextStoreTest, WritesTheDesktopContextAsTheCLIReadsIt) {
  Metadata m{.Name = "qxd",
             .Metadata = Any::Of(VelkorContext{.Description = "Desktop"}),
             .Endpoints = {{"velkor", Any::Of(EndpointMetaBase{.Host = "unix:///run/qxd.sock"})}}};
  ASSERT_FALSE(store_.CreateOrUpdate(m));
  // The text is compared whole, so key order and capitals count; SkipTLSVerify is written although
  // the test never set it.
  EXPECT_EQ(Slurp(MetaDir("qxd") + "/meta.json"),
            R"({"Name":"qxd","Metadata":{"Description":"Desktop"},)"
            R"("Endpoints":{"velkor":{"Host":"unix:///run/qxd.sock","SkipTLSVerify":false}}})");
  EXPECT_EQ(fs::status(MetaDir("qxd")).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(MetaDir("qxd") + "/meta.json").permissions() & fs::perms::all, fs::perms(0600));

  auto got = store_.GetMetadata("qxd");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "qxd");
  // As gives null for another type, so this shows that the default config decoded a VelkorContext
  // and not a GenericMap.
  ASSERT_NE(got->Metadata.As<VelkorContext>(), nullptr);
  EXPECT_EQ(got->Metadata.As<VelkorContext>()->Description, "Desktop");
  ASSERT_NE(got->Endpoints.at("velkor").As<EndpointMetaBase>(), nullptr);
  EXPECT_EQ(got->Endpoints.at("velkor").As<EndpointMetaBase>()->Host, "unix:///run/qxd.sock");
}

TEST_F(ContextStoreTest, UpdateRewritesTheWholeRecord) {
  ASSERT_FALSE(store_.CreateOrUpdate({.Name = "c",
                                      .Metadata = Any::Of(VelkorContext{.Description = "old"}),
                                      .Endpoints = {{"velkor", Any::Of(EndpointMetaBase{})}}}));
  // Only the name is given this time, so the old metadata and endpoint must be gone rather than
  // merged.
  ASSERT_FALSE(store_.CreateOrUpdate({.Name = "c"}));
  EXPECT_EQ(Slurp(MetaDir("c") + "/meta.json"), R"({"Name":"c"})");
  auto got = store_.GetMetadata("c");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Metadata.has_value());
  EXPECT_TRUE(got->Endpoints.empty());
}

// A context left readable to all by an older write becomes the user's own
// on the next one.
TEST_F(ContextStoreTest, AContextOpenToOthersIsMadePrivateOnItsNextWrite) {
  // The hashed folder name puts the file where CreateOrUpdate will later write.
  WriteRaw(base::SHA256Hex("qxd"), R"({"Name":"qxd"})");
  fs::permissions(MetaDir("qxd"), fs::perms(0755));
  fs::permissions(MetaDir("qxd") + "/meta.json", fs::perms(0644));
  ASSERT_FALSE(store_.CreateOrUpdate({.Name = "qxd", .Metadata = Any::Of(VelkorContext{.Description = "new"})}));
  EXPECT_EQ(fs::status(MetaDir("qxd")).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(MetaDir("qxd") + "/meta.json").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(Slurp(MetaDir("qxd") + "/meta.json"), R"({"Name":"qxd","Metadata":{"Description":"new"}})");
}

TEST_F(ContextStoreTest, ListingAMissingStoreIsEmpty) {
  auto list = New(tmp_.Path("nothing-here"), DefaultContextStoreConfig()).List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST_F(ContextStoreTest, ListFindsNestedContextsAndSortsNaturally) {
  // Created out of order, so the result below depends on the sort and not on the order of writing.
  for (const char* name : {"ctx10", "ctx9", "ctx09"}) ASSERT_FALSE(store_.CreateOrUpdate({.Name = name}));
  // Two levels down; the name comes from the file.
  WriteRaw("x/y", R"({"Name":"deep"})");
  // A folder named meta.json is no context, but what is below is searched.
  fs::create_directories(tmp_.Path("meta/z/meta.json"));
  // z holds a folder named meta.json, so z itself is turned down while z/inner is still found. The
  // lower-case key shows that reading ignores case.
  WriteRaw("z/inner", R"({"name":"lower-case keys"})");
  // A plain file at the top is ignored.
  tmp_.Write("meta/stray.txt", "x");

  auto list = store_.List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"ctx9", "ctx09", "ctx10", "deep", "lower-case keys"}));
}

TEST_F(ContextStoreTest, SymbolicLinkedFoldersAreNotFollowed) {
  WriteRaw("real", R"({"Name":"real"})");
  fs::create_directory_symlink(tmp_.Path("meta/real"), tmp_.Path("meta/alias"));
  auto list = store_.List();
  ASSERT_TRUE(list.ok());
  // Following the alias would list the same context twice.
  EXPECT_EQ(Names(*list), std::vector<std::string>{"real"});
}

TEST_F(ContextStoreTest, UntypedValuesBecomeGenericMaps) {
  WriteRaw("a", R"({"Name":"a","Endpoints":{"velkor":{"Host":"h"},"kube":{"ns":"x","n":1}}})");
  auto got = store_.meta.getByID("a");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->Metadata.has_value());
  ASSERT_NE(got->Endpoints.at("velkor").As<EndpointMetaBase>(), nullptr);
  // No type is registered for "kube", so its object is kept as a map with its keys intact.
  const auto* kube = got->Endpoints.at("kube").As<GenericMap>();
  ASSERT_NE(kube, nullptr);
  EXPECT_EQ(kube->at("ns").AsString(), "x");

  // A store without types keeps everything as maps.
  auto untyped = New(tmp_.path(), Config{}).meta.getByID("a");
  ASSERT_TRUE(untyped.ok());
  // Both stores read the same file; the Config alone decides whether "velkor" becomes an
  // EndpointMetaBase or a GenericMap.
  EXPECT_NE(untyped->Endpoints.at("velkor").As<GenericMap>(), nullptr);
}

TEST_F(ContextStoreTest, NullValuesAreNoValues) {
  WriteRaw("n", R"({"Name":"n","Metadata":null,"Endpoints":{"velkor":null}})");
  auto got = store_.meta.getByID("n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->Metadata.has_value());
  // at() would throw if the key had been dropped: a null endpoint stays in the map, only without a
  // value.
  EXPECT_FALSE(got->Endpoints.at("velkor").has_value());
}

TEST_F(ContextStoreTest, MissingContextIsNotFound) {
  auto got = store_.GetMetadata("nobody");
  ASSERT_FALSE(got.ok());
  // The kind has to survive the wrapping, while the text still carries the path that was tried.
  EXPECT_TRUE(base::IsKind(got.error(), engine::errdefs::kNotFound));
  EXPECT_EQ(got.error().Message(),
            "context not found: open " + MetaDir("nobody") + "/meta.json: no such file or directory");
}

TEST_F(ContextStoreTest, BrokenFilesNameThePathAndFailTheList) {
  struct Case {
    const char* json;
  };
  // In turn: text that is no JSON, a number where Description wants a string, and an array where a
  // record is expected. The last two are valid JSON and fail only in the typed decode.
  const Case cases[] = {{"{not json"}, {R"({"Name":"x","Metadata":{"Description":7}})"}, {R"({"Metadata":[1]})"}};
  for (const auto& c : cases) {
    // Each round replaces the same file, so one broken context is present when List runs.
    WriteRaw("bad", c.json);
    std::string path = tmp_.Path("meta/bad/meta.json");
    auto got = store_.meta.getByID("bad");
    ASSERT_FALSE(got.ok()) << c.json;
    // rfind from position 0 matches at the start or not at all, making this a prefix test that
    // leaves the decoder's own wording open.
    EXPECT_EQ(got.error().Message().rfind("parsing " + path + ": ", 0), 0u) << got.error().Message();
    // One unreadable file fails the whole list; skipping is kept for contexts that have vanished.
    auto list = store_.List();
    ASSERT_FALSE(list.ok()) << c.json;
    EXPECT_EQ(list.error().Message().rfind("failed to read metadata: parsing " + path, 0), 0u);
  }
}

TEST_F(ContextStoreTest, RemoveTakesTheTLSFolderAlongAndMissingContextsAreFine) {
  ASSERT_FALSE(store_.CreateOrUpdate({.Name = "gone"}));
  // CreateOrUpdate writes no TLS material, so the test plants some where Remove will look for it.
  tmp_.Write("tls/" + base::SHA256Hex("gone") + "/velkor/ca.pem", "pem");
  ASSERT_FALSE(store_.Remove("gone"));
  EXPECT_FALSE(fs::exists(MetaDir("gone")));
  EXPECT_FALSE(fs::exists(tmp_.Path("tls/" + base::SHA256Hex("gone"))));
  EXPECT_FALSE(store_.Remove("never-existed"));
  // Here even the root folder is missing, and both removals still succeed.
  EXPECT_FALSE(New(tmp_.Path("no-store"), Config{}).Remove("x"));
}

TEST_F(ContextStoreTest, WritingOverASymbolicLinkFailsAndKeepsTheLink) {
  std::string other = tmp_.Write("elsewhere.json", "{}");
  // The folder is made by hand so that the link already sits where the store will write.
  fs::create_directories(MetaDir("linked"));
  fs::create_symlink(other, MetaDir("linked") + "/meta.json");
  base::Error err = store_.CreateOrUpdate({.Name = "linked"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_symlink(MetaDir("linked") + "/meta.json"));
  // The write was refused, not sent through the link, so the link's target keeps its text.
  EXPECT_EQ(Slurp(other), "{}");
}

TEST_F(ContextStoreTest, FolderNamesAreTheDigestsOfTheNames) {
  EXPECT_EQ(contextdirOf("qxd"), base::SHA256Hex("qxd"));
  EXPECT_EQ(contextdirOf("").size(), 64u);
  // Used as a plain path this name would leave the meta folder; hashed, it is one folder directly
  // below it.
  ASSERT_FALSE(store_.CreateOrUpdate({.Name = "../odd/name"}));
  EXPECT_TRUE(fs::exists(MetaDir("../odd/name") + "/meta.json"));
}

TEST_F(ContextStoreTest, NewTouchesNothing) {
  // New only joins paths and keeps the config; folders are first made by a write.
  New(tmp_.Path("fresh"), DefaultContextStoreConfig());
  EXPECT_FALSE(fs::exists(tmp_.Path("fresh")));
}

}  // namespace
}  // namespace engine::cli::context::store
