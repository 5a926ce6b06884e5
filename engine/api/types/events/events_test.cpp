/*
 * Pins the JSON form of event messages in both directions, the way a stream of them ends, and the
 * empty defaults of the list options. The decode cases compare whole messages, so a field filled
 * by mistake fails as surely as one that was missed.
 */
#include "engine/api/types/events/events.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/json/stream.h"

namespace engine::api::types::events {
namespace {

TEST(Message, DecodesTheEnginesRecords) {
  struct Case {
    const char* name;
    const char* json;
    Message want;
  };
  Message full;
  full.Status = "start";
  full.ID = "abc";
  full.From = "alpine";
  full.Type = ContainerEventType;
  full.Action = "start";
  full.Actor.ID = "abc";
  full.Actor.Attributes = {{"image", "alpine"}, {"name", "web"}};
  full.Scope = "local";
  full.Time = 1700000000;
  full.TimeNano = 1700000000123456789;
  // Fields not set here must come out of the null and unknown keys at their defaults.
  Message bare;
  bare.Type = NetworkEventType;
  bare.Action = "connect";
  const Case cases[] = {
      {"every key",
       R"({"status":"start","id":"abc","from":"alpine","Type":"container","Action":"start",
           "Actor":{"ID":"abc","Attributes":{"image":"alpine","name":"web"}},"scope":"local",
           "time":1700000000,"timeNano":1700000000123456789})",
       full},
      {"keys in another case, unknown keys and nulls",
       R"({"TYPE":"network","action":"connect","extra":{"x":[1,2]},"Actor":null,"status":null})", bare},
  };
  for (const auto& c : cases) {
    // A new message for each case, so nothing carries over from the one before.
    Message got;
    base::Error err = base::json::Unmarshal(c.json, &got);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Message, EncodesWithItsKeysAndOmissions) {
  Message m;
  m.Type = "image";
  m.Action = "pull";
  m.Actor.ID = "sha256:1";
  auto text = base::json::Marshal(m);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Unset status, id, from, scope and times are left out, but Attributes has no OmitEmpty, so an
  // empty map is written as null.
  EXPECT_EQ(*text, R"({"Type":"image","Action":"pull","Actor":{"ID":"sha256:1","Attributes":null}})");

  m.Status = "pull";
  m.Scope = "local";
  m.Time = 5;
  m.TimeNano = 5000000000;
  m.Actor.Attributes = {{"name", "<x>"}};
  text = base::json::Marshal(m);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"status":"pull","Type":"image","Action":"pull","Actor":{"ID":"sha256:1","Attributes":)"
                   R"({"name":"\u003cx\u003e"}},"scope":"local","time":5,"timeNano":5000000000})");
}

TEST(Message, AStreamOfRecordsEndsWithEOF) {
  base::StringReader body(R"({"Type":"container","Action":"create"}
{"Type":"container","Action":"start"})");
  base::json::Decoder dec(body);
  std::vector<std::string> actions;
  base::Error err;
  for (;;) {
    // Declared inside the loop so that a key absent from one record can't keep the previous
    // record's value.
    Message m;
    err = dec.Decode(&m);
    if (err) break;
    actions.push_back(m.Action);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start"}));
  // The loop stops on any error; this tells the end of the stream from a failed decode.
  EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.Message();
  EXPECT_EQ(err.Message(), "EOF");
}

TEST(ListOptions, StartEmpty) {
  ListOptions o;
  EXPECT_TRUE(o.Since.empty());
  EXPECT_TRUE(o.Until.empty());
  EXPECT_EQ(o.Filters.Len(), 0u);
}

}  // namespace
}  // namespace engine::api::types::events
