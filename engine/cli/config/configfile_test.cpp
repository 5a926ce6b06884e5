/*
 * Pins down the JSON form of ConfigFile and its in-memory rules, without touching the disk. Most
 * cases go through Parse, which loads text into a fresh configuration, and Write, which returns
 * the saved text. The expected texts are compared whole, so a change in field order, indentation,
 * escaping or omission of empty values shows up here. The remaining tests set fields directly and
 * check the login, proxy and plug-in helpers.
 */
#include "engine/cli/config/configfile.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace engine::cli::config {
namespace {

using types::AuthConfig;

// Without err, a load failure fails the test; with it, the error is handed to the caller to judge.
// The configuration is returned either way, since a failed load may have filled part of it.
std::unique_ptr<ConfigFile> Parse(const std::string& text, base::Error* err = nullptr) {
  auto cfg = ConfigFile::New("/unused/config.json");
  base::StringReader r(text);
  base::Error e = cfg->LoadFromReader(r);
  if (err)
    *err = e;
  else
    EXPECT_FALSE(e) << e.Message();
  return cfg;
}

std::string Write(ConfigFile& cfg) {
  base::StringWriter w;
  base::Error err = cfg.SaveToWriter(w);
  EXPECT_FALSE(err) << err.Message();
  return w.str();
}

TEST(ConfigFileLoadFromReader, ExpandsStoredLogins) {
  struct Case {
    const char* name;
    std::string entry;
    std::string user;
    std::string password;
  };
  // The entries cover both sources of a login: a stored "auth" overrides separate fields, which
  // are kept only when there is no "auth".
  const Case cases[] = {
      {"auth", R"({"auth":")" + base::Base64Encode("joe:s3cret") + R"("})", "joe", "s3cret"},
      {"auth wins over username and password",
       R"({"auth":")" + base::Base64Encode("joe:pw") + R"(","username":"other","password":"x"})", "joe", "pw"},
      {"username and password alone are kept", R"({"username":"ann","password":"pw2"})", "ann", "pw2"},
      // "u:pw" is four bytes; the padded text stands for six, the last two zero.
      {"padding leaves no zero bytes in the password", R"({"auth":"dTpwdw=="})", "u", "pw"},
      {"password may hold colons", R"({"auth":")" + base::Base64Encode("u:a:b") + R"("})", "u", "a:b"},
      {"empty password", R"({"auth":")" + base::Base64Encode("u:") + R"("})", "u", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(R"({"auths":{"r.example":)" + c.entry + "}}");
    ASSERT_TRUE(cfg->AuthConfigs) << c.name;
    // Using at, a missing registry throws and fails the test instead of inserting an empty login
    // as operator[] would.
    const AuthConfig& ac = cfg->AuthConfigs->at("r.example");
    EXPECT_EQ(ac.Username, c.user) << c.name;
    EXPECT_EQ(ac.Password, c.password) << c.name;
    // Auth must be gone even where it was the source of the two halves.
    EXPECT_EQ(ac.Auth, "") << c.name;
    EXPECT_EQ(ac.ServerAddress, "r.example") << c.name;
  }
}

TEST(ConfigFileLoadFromReader, RefusesBadStoredLogins) {
  struct Case {
    std::string auth;
    std::string want;
  };
  // The first two decode properly but lack a user name or a colon, so decodeAuth refuses them
  // itself. The third is not Base64, and the decoder's own message must come through unchanged.
  const Case cases[] = {
      {base::Base64Encode(":pw"), "Invalid auth configuration file"},
      {base::Base64Encode("nocolon"), "Invalid auth configuration file"},
      {"!!!!", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    base::Error err;
    Parse(R"({"auths":{"r":{"auth":")" + c.auth + R"("}}})", &err);
    ASSERT_TRUE(err) << c.auth;
    EXPECT_EQ(err.Message(), c.want) << c.auth;
  }
}

TEST(ConfigFileLoadFromReader, NullAuthsLeavesTheMapAbsentAndSaveWritesAnEmptyObject) {
  auto cfg = Parse(R"({"auths":null,"credsStore":"pass"})");
  EXPECT_FALSE(cfg->AuthConfigs.has_value());
  // The null did not stop the decoder from reading the keys after it.
  EXPECT_EQ(cfg->CredentialsStore, "pass");
  EXPECT_EQ(Write(*cfg), "{\n\t\"auths\": {},\n\t\"credsStore\": \"pass\"\n}");
  // The save's encoded map was put back: still absent.
  EXPECT_FALSE(cfg->AuthConfigs.has_value());
}

TEST(ConfigFileLoadFromReader, EmptyInputIsNoError) {
  // Text of white space alone also ends before any value begins, so it is treated like an empty
  // file. AuthConfigs stays the empty map that New put there.
  for (const char* text : {"", "  \n"}) {
    auto cfg = Parse(text);
    ASSERT_TRUE(cfg->AuthConfigs);
    EXPECT_TRUE(cfg->AuthConfigs->empty());
  }
}

TEST(ConfigFileLoadFromReader, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // The record's names are "currentContext", "HttpHeaders" and "psFormat"; each is spelled
  // differently here. The unknown key holds a nested value, which must be skipped as a whole for
  // the key after it to be read.
  auto cfg = Parse(R"({"CURRENTCONTEXT":"qxd","HTTPHEADERS":{"X-A":"1"},"unknown":{"x":[1]},"PsFormat":"t"})");
  EXPECT_EQ(cfg->CurrentContext, "qxd");
  EXPECT_EQ(cfg->HTTPHeaders.at("X-A"), "1");
  EXPECT_EQ(cfg->PsFormat, "t");
}

TEST(ConfigFileLoadFromReader, InvalidJSONFails) {
  base::Error err;
  // Input that breaks off inside a value must not be reported as a plain end of input, because
  // LoadFromReader forgives that and a cut-off file would load as an empty one.
  Parse("{\"auths\": ", &err);
  EXPECT_TRUE(err);
  Parse("{x}", &err);
  EXPECT_TRUE(err);
}

TEST(ConfigFileSaveToWriter, WritesLoginsAsAuthOnlyAndKeepsThemInMemory) {
  auto cfg = ConfigFile::New("/unused/config.json");
  (*cfg->AuthConfigs)["a.example"] = {.Username = "joe",
                                      .Password = "pw",
                                      .Email = "j@x",
                                      .ServerAddress = "a.example",
                                      .IdentityToken = "it",
                                      .RegistryToken = "rt"};
  (*cfg->AuthConfigs)["b.example"] = {.Username = "", .Password = "", .ServerAddress = "b.example"};
  (*cfg->AuthConfigs)["c.example"] = {.Username = "u", .ServerAddress = "c.example"};
  // The three logins show the cases of encodeAuth: both halves give "auth", both empty give an
  // empty object, and a user alone gives the encoding of "u:". The e-mail and the two tokens pass
  // through as they are, while the server address is left out.
  std::string text = Write(*cfg);
  EXPECT_EQ(text,
            "{\n\t\"auths\": {\n"
            "\t\t\"a.example\": {\n"
            "\t\t\t\"auth\": \"" +
                base::Base64Encode("joe:pw") +
                "\",\n"
                "\t\t\t\"email\": \"j@x\",\n"
                "\t\t\t\"identitytoken\": \"it\",\n"
                "\t\t\t\"registrytoken\": \"rt\"\n"
                "\t\t},\n"
                "\t\t\"b.example\": {},\n"
                "\t\t\"c.example\": {\n"
                "\t\t\t\"auth\": \"" +
                base::Base64Encode("u:") +
                "\"\n"
                "\t\t}\n"
                "\t}\n}");
  // The encoded copy used for writing must have been swapped out again, so the caller still sees
  // plain halves and no Auth.
  EXPECT_EQ(cfg->AuthConfigs->at("a.example").Username, "joe");
  EXPECT_EQ(cfg->AuthConfigs->at("a.example").Password, "pw");
  EXPECT_EQ(cfg->AuthConfigs->at("a.example").Auth, "");
  EXPECT_EQ(cfg->AuthConfigs->at("a.example").ServerAddress, "a.example");
}

TEST(ConfigFileSaveToWriter, WritesFieldsInOrderOmittingEmptyOnesAndEscapingHTML) {
  auto cfg = ConfigFile::New("");
  // Inserted as b, then a, but written as a, then b: map entries follow key order, while the
  // fields themselves follow the order in QV_JSON_RECORD.
  cfg->Features["b"] = "2";
  cfg->Features["a"] = "1";
  cfg->CurrentContext = "qxd";
  cfg->PsFormat = "table {{.ID}} <&>";
  cfg->Proxies["default"] = {.HTTPProxy = "http://p:3128"};
  // Omission applies to the empty fields inside the entry, not to the entry itself, so "empty" is
  // still written as {}.
  cfg->Proxies["empty"] = {};
  cfg->Plugins["x"]["k"] = "v";
  cfg->PruneFilters = {"label=a"};
  EXPECT_EQ(Write(*cfg),
            "{\n"
            "\t\"auths\": {},\n"
            "\t\"psFormat\": \"table {{.ID}} \\u003c\\u0026\\u003e\",\n"
            "\t\"pruneFilters\": [\n\t\t\"label=a\"\n\t],\n"
            "\t\"proxies\": {\n"
            "\t\t\"default\": {\n\t\t\t\"httpProxy\": \"http://p:3128\"\n\t\t},\n"
            "\t\t\"empty\": {}\n"
            "\t},\n"
            "\t\"currentContext\": \"qxd\",\n"
            "\t\"plugins\": {\n\t\t\"x\": {\n\t\t\t\"k\": \"v\"\n\t\t}\n\t},\n"
            "\t\"features\": {\n\t\t\"a\": \"1\",\n\t\t\"b\": \"2\"\n\t}\n"
            "}");
}

TEST(ConfigFileSaveToWriter, DropsUserAgentHeadersForGood) {
  auto cfg = ConfigFile::New("");
  cfg->HTTPHeaders = {{"user-agent", "x"}, {"User-Agent", "y"}, {"X-Meta", "z"}};
  std::string text = Write(*cfg);
  // The fragment "gent" occurs in both spellings of the header, so one search finds either of
  // them.
  EXPECT_EQ(text.find("gent"), std::string::npos);
  EXPECT_NE(text.find("X-Meta"), std::string::npos);
  // Unlike the logins, the headers are not put back after the save: the configuration itself has
  // lost them.
  EXPECT_EQ(cfg->HTTPHeaders, (std::map<std::string, std::string>{{"X-Meta", "z"}}));
}

TEST(ConfigFileRoundTrip, CarriesUnusedSettingsThrough) {
  // The keys stand in the order of QV_JSON_RECORD and in its exact spelling, as the comparison is
  // byte for byte. A setting that was not carried through, or a field moved within the record,
  // would make the texts differ.
  const std::string text =
      "{\n"
      "\t\"auths\": {},\n"
      "\t\"HttpHeaders\": {\n\t\t\"X-A\": \"1\"\n\t},\n"
      "\t\"psFormat\": \"p\",\n\t\"imagesFormat\": \"i\",\n\t\"networksFormat\": \"n\",\n"
      "\t\"pluginsFormat\": \"pl\",\n\t\"volumesFormat\": \"v\",\n\t\"statsFormat\": \"s\",\n"
      "\t\"detachKeys\": \"ctrl-x\",\n\t\"credsStore\": \"pass\",\n"
      "\t\"credHelpers\": {\n\t\t\"gcr.io\": \"gcloud\"\n\t},\n"
      "\t\"serviceInspectFormat\": \"si\",\n\t\"servicesFormat\": \"sv\",\n\t\"tasksFormat\": \"t\",\n"
      "\t\"secretFormat\": \"se\",\n\t\"configFormat\": \"c\",\n\t\"nodesFormat\": \"no\",\n"
      "\t\"experimental\": \"enabled\",\n\t\"currentContext\": \"qxd\",\n"
      "\t\"cliPluginsExtraDirs\": [\n\t\t\"/opt/plugins\"\n\t],\n"
      "\t\"aliases\": {\n\t\t\"builder\": \"buildx\"\n\t}\n"
      "}";
  auto cfg = Parse(text);
  EXPECT_EQ(Write(*cfg), text);
}

TEST(ConfigFileContainsAuth, AnyStoreHelperOrLogin) {
  auto cfg = ConfigFile::New("");
  EXPECT_FALSE(cfg->ContainsAuth());
  // Absent logins must be handled like empty ones rather than dereferenced.
  cfg->AuthConfigs.reset();
  EXPECT_FALSE(cfg->ContainsAuth());
  // The entry alone counts, even though an empty helper name selects the file store for that host.
  cfg->CredentialHelpers["r"] = "";
  EXPECT_TRUE(cfg->ContainsAuth());
  cfg = ConfigFile::New("");
  cfg->CredentialsStore = "pass";
  EXPECT_TRUE(cfg->ContainsAuth());
  cfg = ConfigFile::New("");
  // A login without any values still counts, because only the presence of an entry is checked.
  cfg->GetAuthConfigs()["r"] = {};
  EXPECT_TRUE(cfg->ContainsAuth());
}

TEST(ConfigFileGetAuthConfigs, CreatesTheMapWhenAbsent) {
  // A default-constructed configuration has no login map, whereas one from New starts with an
  // empty map.
  ConfigFile cfg;
  EXPECT_FALSE(cfg.AuthConfigs);
  cfg.GetAuthConfigs()["r"] = {.Username = "u"};
  ASSERT_TRUE(cfg.AuthConfigs);
  EXPECT_EQ(cfg.AuthConfigs->at("r").Username, "u");
}

TEST(ConfigFileParseProxyConfig, HostEntryElseDefaultAndCallerValuesWin) {
  ConfigFile cfg;
  cfg.Proxies["default"] = {.HTTPProxy = "http://default:3128", .NoProxy = "localhost"};
  cfg.Proxies["tcp://engine:2376"] = {.HTTPSProxy = "http://special:3128"};

  // This host has no entry, so "default" applies. Its two filled settings give four variables, one
  // per spelling, and its three empty settings give none.
  auto vars = cfg.ParseProxyConfig("tcp://other:2376");
  EXPECT_EQ(vars, (ProxyVars{{"HTTP_PROXY", "http://default:3128"},
                             {"http_proxy", "http://default:3128"},
                             {"NO_PROXY", "localhost"},
                             {"no_proxy", "localhost"}}));

  // The host's own entry hides "default" completely, so no NO_PROXY appears. Of its one setting
  // only the upper-case name is added, because the caller already gave https_proxy. The caller's
  // valueless HTTP_PROXY is returned as it came.
  vars = cfg.ParseProxyConfig("tcp://engine:2376", {{"https_proxy", "mine"}, {"HTTP_PROXY", std::nullopt}});
  EXPECT_EQ(vars,
            (ProxyVars{{"HTTPS_PROXY", "http://special:3128"}, {"https_proxy", "mine"}, {"HTTP_PROXY", std::nullopt}}));

  // With neither a host entry nor a default, nothing is added.
  EXPECT_TRUE(ConfigFile().ParseProxyConfig("any").empty());
}

TEST(ConfigFilePluginConfig, SetFindAndRemove) {
  ConfigFile cfg;
  EXPECT_EQ(cfg.PluginConfig("p", "o"), std::nullopt);
  cfg.SetPluginConfig("p", "o", "v");
  cfg.SetPluginConfig("p", "o2", "v2");
  EXPECT_EQ(cfg.PluginConfig("p", "o"), "v");
  EXPECT_EQ(cfg.PluginConfig("p", "none"), std::nullopt);
  // An empty value removes the option, so an option set to "" cannot be told from one never set.
  cfg.SetPluginConfig("p", "o", "");
  EXPECT_EQ(cfg.PluginConfig("p", "o"), std::nullopt);
  // One option, o2, is left, so the plug-in's entry must survive until that is removed too.
  EXPECT_EQ(cfg.Plugins.count("p"), 1u);
  cfg.SetPluginConfig("p", "o2", "");
  EXPECT_EQ(cfg.Plugins.count("p"), 0u);
  // Removing from a plug-in that has nothing leaves no entry behind.
  cfg.SetPluginConfig("q", "o", "");
  EXPECT_TRUE(cfg.Plugins.empty());
}

}  // namespace
}  // namespace engine::cli::config
