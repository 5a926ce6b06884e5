/*
 * Pins AuthConfig's JSON form in both directions: the keys Marshal writes and how Unmarshal
 * matches the keys it reads.
 */
#include "engine/cli/config/types/authconfig.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::cli::config::types {
namespace {

TEST(CliAuthConfigJSON, WritesOnlyTheFieldsThatAreSetInDeclaredOrder) {
  AuthConfig ac{.Username = "u",
                .Password = "p",
                .Auth = "dTpw",
                .Email = "e@x",
                .ServerAddress = "r",
                .IdentityToken = "id",
                .RegistryToken = "rt"};
  auto text = base::json::Marshal(ac);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"username":"u","password":"p","auth":"dTpw","email":"e@x","serveraddress":"r",)"
                   R"("identitytoken":"id","registrytoken":"rt"})");
  // Every field is OmitEmpty, so a record with nothing set gives an object without keys, not null.
  auto empty = base::json::Marshal(AuthConfig{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{}");
}

TEST(CliAuthConfigJSON, ReadsKeysWithoutRegardToCase) {
  AuthConfig ac;
  // The returned error is false on success, so the unknown key has to be skipped without failing
  // the read.
  ASSERT_FALSE(base::json::Unmarshal(R"({"Auth":"x","IdentityToken":"t","unknown":1})", &ac));
  EXPECT_EQ(ac.Auth, "x");
  EXPECT_EQ(ac.IdentityToken, "t");
}

}  // namespace
}  // namespace engine::cli::config::types
