/*
 * Checks both JSON forms of StrSlice, first through UnmarshalJSON directly and then as fields of a
 * record, where absent, empty and full must stay apart.
 */
#include "engine/api/types/strslice/strslice.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/errors.h"

namespace engine::api::types::strslice {
namespace {

// Cmd can be null, empty or full; Shell has no absent state and loses its key when empty.
struct Holder {
  std::optional<StrSlice> Cmd;
  StrSlice Shell;
};
QV_JSON_RECORD(Holder, QV_FIELD(Cmd), QV_FIELD(Shell, OmitEmpty));

TEST(StrSlice, ReadsAListOrASingleText) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("echo hi")", {"echo hi"}},
      {R"(["sh", "-c"])", {"sh", "-c"}},
      {R"([])", {}},
      {R"("")", {""}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that the cases wanting an empty list prove the old content was replaced.
    StrSlice s{"old"};
    ASSERT_FALSE(s.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(std::vector<std::string>(s), c.want) << c.json;
  }
}

TEST(StrSlice, EmptyInputChangesNothing) {
  StrSlice s{"keep"};
  EXPECT_FALSE(s.UnmarshalJSON(""));
  EXPECT_EQ(std::vector<std::string>(s), std::vector<std::string>{"keep"});
}

TEST(StrSlice, OtherValuesFailAndLeaveTheListAlone) {
  // In the last input "a" is a good element and 2 is not; the list must still not take the "a".
  for (const char* json : {"5", "true", R"({"a":1})", "[1]", "[\"a\", 2]"}) {
    StrSlice s{"keep"};
    const base::Error err = s.UnmarshalJSON(json);
    EXPECT_TRUE(err) << json;
    EXPECT_EQ(std::vector<std::string>(s), std::vector<std::string>{"keep"}) << json;
  }
  StrSlice s;
  // The error is that of reading a text, the second form tried.
  const base::Error err = s.UnmarshalJSON("5");
  const auto* type_err = base::As<base::json::UnmarshalTypeError>(err);
  ASSERT_NE(type_err, nullptr);
  EXPECT_EQ(type_err->type, "string");
}

TEST(StrSlice, FieldsKeepAbsentEmptyAndFull) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The "cmd" case shows that keys match whatever their letter case, and that a single text is
  // written back as a list. An empty Shell disappears on writing, while an empty Cmd stays [].
  const Case cases[] = {
      {R"({})", R"({"Cmd":null})"},
      {R"({"Cmd":null})", R"({"Cmd":null})"},
      {R"({"Cmd":[]})", R"({"Cmd":[]})"},
      {R"({"cmd":"top"})", R"({"Cmd":["top"]})"},
      {R"({"Cmd":["a","b"],"Shell":["/bin/sh","-c"]})", R"({"Cmd":["a","b"],"Shell":["/bin/sh","-c"]})"},
      {R"({"Shell":[]})", R"({"Cmd":null})"},
  };
  for (const auto& c : cases) {
    Holder h;
    ASSERT_FALSE(base::json::Unmarshal(c.in, &h)) << c.in;
    auto out = base::json::Marshal(h);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(StrSlice, ABadFieldStopsTheDecode) {
  Holder h;
  EXPECT_TRUE(base::json::Unmarshal(R"({"Cmd":5})", &h));
  // Accepts Cmd either absent or present but empty after the failure; only a filled list would be
  // wrong.
  EXPECT_FALSE(h.Cmd.has_value() && !h.Cmd->empty());
}

}  // namespace
}  // namespace engine::api::types::strslice
