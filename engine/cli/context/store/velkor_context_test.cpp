/*
 * Pins the JSON form of the two metadata types by decoding literal text and comparing encoded
 * output byte for byte. The context tests cover the split between Description and
 * AdditionalFields, and the endpoint test covers which fields are left out.
 */
#include "engine/cli/context/store/velkor_context.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::cli::context::store {
namespace {

TEST(VelkorContextJSON, RoundTripKeepsDescriptionAndOtherFieldsFlat) {
  // The keys stand in sorted order without blanks, so the encoded result can equal this same text.
  const std::string text = R"({"Description":"Desktop","StackOrchestrator":"drove"})";
  VelkorContext c;
  ASSERT_FALSE(base::json::Unmarshal(text, &c));
  EXPECT_EQ(c.Description, "Desktop");
  ASSERT_EQ(c.AdditionalFields.size(), 1u);
  EXPECT_EQ(c.AdditionalFields.at("StackOrchestrator").AsString(), "drove");
  auto back = base::json::Marshal(c);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, text);
}

TEST(VelkorContextJSON, EmptyDescriptionIsLeftOutAndKeysAreSorted) {
  // "z" is given before "a" to show that the output order does not follow the initialiser.
  VelkorContext c{.AdditionalFields = {{"z", base::json::Value(1)}, {"a", base::json::Value(true)}}};
  EXPECT_EQ(*base::json::Marshal(c), R"({"a":true,"z":1})");
  EXPECT_EQ(*base::json::Marshal(VelkorContext{}), "{}");
}

TEST(VelkorContextJSON, DescriptionMatchesWithCaseOnly) {
  VelkorContext c;
  ASSERT_FALSE(base::json::Unmarshal(R"({"description":"lower","x":{"y":[1,2]}})", &c));
  EXPECT_EQ(c.Description, "");
  EXPECT_EQ(c.AdditionalFields.count("description"), 1u);
  // A nested value must survive whole, object and array alike, not just plain text.
  EXPECT_EQ(*base::json::Marshal(c.AdditionalFields.at("x")), R"({"y":[1,2]})");
}

TEST(VelkorContextJSON, DescriptionThatIsNoTextIsRefused) {
  VelkorContext c;
  base::Error err = base::json::Unmarshal(R"({"Description":42})", &c);
  ASSERT_TRUE(err);
  // The message has to name the field, so a user can find the bad key.
  EXPECT_NE(err.Message().find("Description"), std::string::npos) << err.Message();
  // An array fails earlier than a wrong field does, at BeginObject.
  EXPECT_TRUE(base::json::Unmarshal(R"([1])", &c));
}

TEST(EndpointMetaBaseJSON, HostOmittedWhenEmptySkipTLSVerifyAlwaysWritten) {
  EXPECT_EQ(*base::json::Marshal(EndpointMetaBase{}), R"({"SkipTLSVerify":false})");
  EXPECT_EQ(*base::json::Marshal(EndpointMetaBase{.Host = "unix:///x.sock", .SkipTLSVerify = true}),
            R"({"Host":"unix:///x.sock","SkipTLSVerify":true})");
}

}  // namespace
}  // namespace engine::cli::context::store
