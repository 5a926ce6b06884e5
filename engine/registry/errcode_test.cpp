/*
 * Compares the error-code registry with literal copies of what it should hold: the table filled at
 * start, the mapping between codes and wire values in both directions, the fallback for codes
 * nobody registered, and the JSON form of an error. The registry is shared by the whole process,
 * so a code that one test registers is still there for those that run after it. Group sizes are
 * therefore compared as lower bounds, and the one code added here goes under a group of its own.
 */
#include "engine/registry/errcode.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace engine::registry {
namespace {

// The order of the rows is part of the check, because the expected number counts up from 1000 row
// by row. MANIFEST_UNKNOWN is the twelfth row and so must be 1011.
TEST(ErrorCodes, TheStartUpTableHasItsCodesInOrder) {
  struct Case {
    ErrorCode code;
    // The error column is the value in lower case with each "_" turned into a blank.
    // TOOMANYREQUESTS has no "_" and so stays one word, "toomanyrequests".
    std::string value, message, error;
    int status;
  } cases[] = {
      {ErrorCodeUnknown, "UNKNOWN", "unknown error", "unknown", 500},
      {ErrorCodeUnsupported, "UNSUPPORTED", "The operation is unsupported.", "unsupported", 405},
      {ErrorCodeUnauthorized, "UNAUTHORIZED", "authentication required", "unauthorized", 401},
      {ErrorCodeDenied, "DENIED", "requested access to the resource is denied", "denied", 403},
      {ErrorCodeUnavailable, "UNAVAILABLE", "service unavailable", "unavailable", 503},
      {ErrorCodeTooManyRequests, "TOOMANYREQUESTS", "too many requests", "toomanyrequests", 429},
      {ErrorCodeDigestInvalid, "DIGEST_INVALID", "provided digest did not match uploaded content", "digest invalid",
       400},
      {ErrorCodeSizeInvalid, "SIZE_INVALID", "provided length did not match content length", "size invalid", 400},
      {ErrorCodeNameInvalid, "NAME_INVALID", "invalid repository name", "name invalid", 400},
      {ErrorCodeTagInvalid, "TAG_INVALID", "manifest tag did not match URI", "tag invalid", 400},
      {ErrorCodeNameUnknown, "NAME_UNKNOWN", "repository name not known to registry", "name unknown", 404},
      {ErrorCodeManifestUnknown, "MANIFEST_UNKNOWN", "manifest unknown", "manifest unknown", 404},
      {ErrorCodeManifestInvalid, "MANIFEST_INVALID", "manifest invalid", "manifest invalid", 400},
      {ErrorCodeManifestUnverified, "MANIFEST_UNVERIFIED", "manifest failed signature verification",
       "manifest unverified", 400},
      {ErrorCodeManifestBlobUnknown, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry", "manifest blob unknown", 400},
      {ErrorCodeBlobUnknown, "BLOB_UNKNOWN", "blob unknown to registry", "blob unknown", 404},
      {ErrorCodeBlobUploadUnknown, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry", "blob upload unknown",
       404},
      {ErrorCodeBlobUploadInvalid, "BLOB_UPLOAD_INVALID", "blob upload invalid", "blob upload invalid", 404},
      {ErrorCodePaginationNumberInvalid, "PAGINATION_NUMBER_INVALID", "invalid number of results requested",
       "pagination number invalid", 400},
  };
  int want = 1000;
  for (const auto& c : cases) {
    // The header's constants are written by hand while Register hands out numbers at start, so the
    // two can drift apart. The number is checked here and the descriptor found under it just
    // below.
    EXPECT_EQ(c.code.Value(), want++) << c.value;
    const ErrorDescriptor& d = c.code.Descriptor();
    EXPECT_EQ(d.Code, c.code) << c.value;
    EXPECT_EQ(d.Value, c.value);
    EXPECT_EQ(c.code.String(), c.value);
    EXPECT_EQ(c.code.MarshalText(), c.value);
    EXPECT_EQ(c.code.Message(), c.message) << c.value;
    EXPECT_EQ(c.code.Error(), c.error) << c.value;
    EXPECT_EQ(d.HTTPStatusCode, c.status) << c.value;
    // The description is documentation and not pinned word for word; it only has to be there.
    EXPECT_FALSE(d.Description.empty()) << c.value;
    // Starts with the number 0, which no row uses, so equality below shows that UnmarshalText
    // really assigned the code.
    ErrorCode back;
    back.UnmarshalText(c.value);
    EXPECT_EQ(back, c.code) << c.value;
  }
}

TEST(ErrorCodes, GroupsKeepTheirRegistrationOrder) {
  auto common = GetErrorCodeGroup(ErrGroupErrcode);
  // Stops the test here when the group is too short, since the indexing below would read past the
  // end. The two lower bounds, 6 and 13, add up to the 19 codes from 1000 to 1018.
  ASSERT_GE(common.size(), 6u);
  EXPECT_EQ(common[0].Value, "UNKNOWN");
  EXPECT_EQ(common[5].Value, "TOOMANYREQUESTS");
  auto v2 = GetErrorCodeGroup(ErrGroupV2);
  ASSERT_GE(v2.size(), 13u);
  // Numbering runs on across groups: this one begins at 1006, right after the six common codes,
  // and its index 12 is 1018.
  EXPECT_EQ(v2[0].Code, ErrorCodeDigestInvalid);
  EXPECT_EQ(v2[12].Code, ErrorCodePaginationNumberInvalid);
  EXPECT_TRUE(GetErrorCodeGroup("no such group").empty());
}

TEST(ErrorCodes, AnUnregisteredCodeOrValueStandsForUnknown) {
  // The constructor takes any number. The fallback happens at each look-up, so this object keeps
  // 999999 while its texts and status are those of UNKNOWN.
  ErrorCode never(999999);
  EXPECT_EQ(never.Error(), "unknown");
  EXPECT_EQ(never.String(), "UNKNOWN");
  EXPECT_EQ(never.Message(), "unknown error");
  EXPECT_EQ(never.Descriptor().HTTPStatusCode, 500);
  // Text joins the code's Error() and the message only, so the detail "x" does not show.
  EXPECT_EQ(never.WithDetail("x").Text(), "unknown: unknown error");
  // Starting from a valid code shows that an unknown value replaces it with UNKNOWN and does not
  // leave the old code in place.
  ErrorCode c = ErrorCodeDenied;
  c.UnmarshalText("NOT_A_CODE");
  EXPECT_EQ(c, ErrorCodeUnknown);
  EXPECT_EQ(c.Value(), 1000);
}

TEST(ErrorCodes, ErrorsCarryTheirCodeMessageAndDetail) {
  EXPECT_EQ(ErrorCodeDenied.Error(), "denied");
  EXPECT_EQ(ErrorCodeUnauthorized.WithDetail(base::json::Value()).Text(), "unauthorized: authentication required");
  // Without arguments the registered message still passes through the formatter, and comes out
  // unchanged because it has no placeholders.
  EXPECT_EQ(ErrorCodeTagInvalid.WithArgs().Text(), "tag invalid: manifest tag did not match URI");

  Error custom = ErrorCodeNameUnknown.WithMessage("no repo here");
  EXPECT_EQ(custom.Text(), "name unknown: no repo here");
  EXPECT_TRUE(custom.Detail.IsNull());
  // WithDetail works on a copy and keeps the custom message; only WithArgs goes back to the
  // registered one.
  Error detailed = custom.WithDetail(base::json::Value("team/app"));
  EXPECT_EQ(detailed.Message, "no repo here");
  // WithArgs starts again from the registered message and keeps the detail.
  Error formatted = detailed.WithArgs();
  EXPECT_EQ(formatted.Message, "repository name not known to registry");
  EXPECT_EQ(formatted.Detail, base::json::Value("team/app"));
  EXPECT_EQ(formatted.ErrorCode(), ErrorCodeNameUnknown);
  EXPECT_EQ(formatted.ErrorCode().Code(), ErrorCodeNameUnknown);
}

TEST(ErrorCodes, AMessageWithPlaceholdersIsFormattedPrintfStyle) {
  // Register stops the program on a value it already holds, so no other test in this binary may
  // register this one.
  ErrorCode code = Register(
      "test.errcode",
      ErrorDescriptor{.Value = "TEST_FORMATTED_ONE", .Message = "limit %d exceeded by %s", .HTTPStatusCode = 400});
  // New codes take the next free number, which lies above 1018 once the start-up table is in.
  EXPECT_GT(code.Value(), ErrorCodePaginationNumberInvalid.Value());
  EXPECT_EQ(code.String(), "TEST_FORMATTED_ONE");
  EXPECT_EQ(code.Error(), "test formatted one");
  EXPECT_EQ(code.WithArgs(3, "alice").Text(), "test formatted one: limit 3 exceeded by alice");
  // This registration is the first to succeed in its group, so it stands at index 0.
  EXPECT_EQ(GetErrorCodeGroup("test.errcode").at(0).Code, code);
}

TEST(ErrorCodesDeathTest, RegisteringAValueTwiceStopsTheProgram) {
  // In this style the child process starts the test binary afresh and runs only this test, so it
  // does not depend on the threads of the parent. The parent's registry stays as it was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // UNKNOWN belongs to the group "errcode" but is offered here to another one: values must be
  // unique across all groups, not just within their own.
  EXPECT_DEATH(Register("test.errcode", ErrorDescriptor{.Value = "UNKNOWN"}),
               "ErrorValue \"UNKNOWN\" is already registered");
}

TEST(ErrorCodes, ErrorsTravelAsTheRegistryWritesThem) {
  struct Case {
    Error err;
    std::string json;
  } cases[] = {
      {ErrorCodeManifestUnknown.WithDetail(base::json::Value(base::json::Value::Object{{"Tag", "latest"}})),
       R"({"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"latest"}})"},
      {ErrorCodeDenied.WithMessage("go away"), R"({"code":"DENIED","message":"go away"})"},
  };
  // Each error goes out and comes back. The second one has a null detail, which is left out of the
  // text and reads back as null, so the comparison still holds.
  for (const auto& c : cases) {
    auto text = base::json::Marshal(c.err);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
    Error back;
    // Unmarshal returns an error object that is true on failure, so false means that the text was
    // read.
    ASSERT_FALSE(base::json::Unmarshal(c.json, &back));
    EXPECT_EQ(back, c.err);
  }
  Error odd;
  // An unfamiliar wire value is not a decoding failure: the rest of the answer is still read and
  // the code becomes UNKNOWN.
  ASSERT_FALSE(base::json::Unmarshal(R"({"code":"SOMETHING_NEW","message":"m"})", &odd));
  EXPECT_EQ(odd.Code, ErrorCodeUnknown);
}

}  // namespace
}  // namespace engine::registry
