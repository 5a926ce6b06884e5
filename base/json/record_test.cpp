/*
 * Puts described records through Marshal and Unmarshal and compares complete texts and error
 * messages. The records in engine_like are built to bring out particular rules: omitted and null
 * values, inline groups, shadowed keys, hooks, number ranges and map keys. Their descriptions
 * stand in the same namespace so that argument-dependent lookup finds them. Many tests write a
 * record, read the text into a fresh one and compare; others start from text that is odd or does
 * not fit. The last one encodes while its process is exiting.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/json/errors.h"
#include "testing/support/atexit.h"

namespace engine_like {

struct Port {
  std::string IP;
  uint16_t PrivatePort = 0;
  std::optional<uint16_t> PublicPort;
  std::string Type;
};
// PrivatePort is written even when it is 0, whereas PublicPort disappears when it is nullopt; a
// PublicPort holding 0 would still be written.
QV_JSON_RECORD(Port, QV_FIELD(IP, OmitEmpty), QV_FIELD(PrivatePort), QV_FIELD(PublicPort, OmitEmpty),
               QV_FIELD(Type));

struct State {
  std::string Status;
  bool Running = false;
  int64_t Pid = 0;
};
QV_JSON_RECORD(State, QV_FIELD(Status), QV_FIELD(Running), QV_FIELD(Pid));

struct Summary {
  std::string Id;
  std::vector<std::string> Names;
  std::vector<Port> Ports;
  std::map<std::string, std::string> Labels;
  // The underscore keeps the member from taking the name of its own type; the description gives it
  // the key State.
  std::optional<State> State_;
  // Described without OmitEmpty, so a null pointer shows up as null instead of dropping the key.
  std::shared_ptr<Port> Main;
  double Ratio = 0;
};
QV_JSON_RECORD(Summary, QV_FIELD(Id), QV_FIELD(Names), QV_FIELD(Ports, OmitEmpty), QV_FIELD(Labels),
               QV_FIELD(State_, "State", OmitEmpty), QV_FIELD(Main), QV_FIELD(Ratio, OmitEmpty));

// Embedding, both ways it is written in C++: a base class and a member.
struct Base {
  std::string Id;
  std::string Name;
  int32_t RestartCount = 0;
};
QV_JSON_RECORD(Base, QV_FIELD(Id), QV_FIELD(Name), QV_FIELD(RestartCount));

struct Network {
  std::string Bridge;
  std::string Gateway;
};
QV_JSON_RECORD(Network, QV_FIELD(Bridge), QV_FIELD(Gateway, OmitEmpty));

struct Inspect : Base {
  std::vector<std::string> Mounts;
  Network Net;
  // Not named in the description, so it is neither written nor read.
  std::optional<Network> Extra;
  std::string Name;  // shadows Base's
};
// The order here is the order of the output: Base's fields, Mounts, Net's fields, Name. Base's
// Name lies at depth 1 and this record's own at depth 0, so FinishRecord keeps only the latter, at
// its place at the end.
QV_JSON_RECORD(Inspect, QV_EMBED(Base), QV_FIELD(Mounts, EmptyNotNull), QV_INLINE(Net), QV_FIELD(Name, "Name"));

struct WithOptionalGroup {
  std::string Kind;
  // A null holder makes the step to the group return null, so its fields are passed over; reading
  // one of its keys creates the Network first.
  std::unique_ptr<Network> Net;
};
QV_JSON_RECORD(WithOptionalGroup, QV_FIELD(Kind), QV_INLINE(Net));

// Two inline groups giving the same key at the same depth: neither is used.
struct A1 {
  int X = 0;
  int OnlyA = 0;
};
QV_JSON_RECORD(A1, QV_FIELD(X), QV_FIELD(OnlyA));
struct B1 {
  int X = 0;
};
QV_JSON_RECORD(B1, QV_FIELD(X));
struct Both {
  A1 a;
  B1 b;
};
// FinishRecord counts X twice at depth 1 and drops both entries. OnlyA is counted once and stays,
// so a clash costs the key and not the whole group.
QV_JSON_RECORD(Both, QV_INLINE(a), QV_INLINE(b));

struct Numbers {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
};
// u8 gets the key x so that the error tests can tell whether a message names the key or the C++
// member.
QV_JSON_RECORD(Numbers, QV_FIELD(u8, "x"), QV_FIELD(i8), QV_FIELD(u16), QV_FIELD(i32), QV_FIELD(u64), QV_FIELD(i64),
               QV_FIELD(f32), QV_FIELD(f64));

struct Envelope {
  std::string Type;
  base::json::RawMessage Payload;
  // The optional makes a JSON null mean no value, while Payload, a plain RawMessage, keeps null as
  // the four bytes of its text.
  std::optional<base::json::RawMessage> Aux;
};
QV_JSON_RECORD(Envelope, QV_FIELD(Type), QV_FIELD(Payload), QV_FIELD(Aux, OmitEmpty));

struct Inner {
  int b = 0;
};
QV_JSON_RECORD(Inner, QV_FIELD(b));
// Reaches Inner both directly and through a map, to show what each way adds to the field path in
// an error.
struct Outer {
  Inner a;
  std::map<std::string, Inner> m;
  std::string after;
};
QV_JSON_RECORD(Outer, QV_FIELD(a), QV_FIELD(m), QV_FIELD(after));

struct Empties {
  bool B = false;
  int I = 0;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> O;
  std::shared_ptr<int> P;
  Inner R;  // a record is never empty
};
// With OmitEmpty on each field, what a default record still writes shows which types can count as
// empty.
QV_JSON_RECORD(Empties, QV_FIELD(B, OmitEmpty), QV_FIELD(I, OmitEmpty), QV_FIELD(S, OmitEmpty), QV_FIELD(V, OmitEmpty),
               QV_FIELD(M, OmitEmpty), QV_FIELD(O, OmitEmpty), QV_FIELD(P, OmitEmpty), QV_FIELD(R, OmitEmpty));

// A type with a text form of its own.
enum class Mode { kBridge, kHost };
// The codec finds this overload and the two below by argument-dependent lookup, so they must stay
// in the namespace of Mode.
void JsonEncode(base::json::Output& out, const Mode& m) { out.String(m == Mode::kHost ? "host" : "bridge"); }
// The two failures travel differently. When the value is not a string, ReadString leaves the type
// error with the Input, using the name given here, and the empty Error returned lets reading go
// on. An unknown word is returned as an error, which makes DecodeRecord stop at once. Neither
// changes *m.
base::Error JsonDecode(base::json::Input& in, Mode* m) {
  std::string s;
  if (!in.ReadString(&s, "Mode")) return base::Error();
  if (s == "host") *m = Mode::kHost;
  else if (s == "bridge") *m = Mode::kBridge;
  else return base::Errorf("unknown network mode {}", base::Quote(s));
  return base::Error();
}
// Counting kBridge as empty fits the default in Host: the key is left out, and a fresh Host read
// from that text has kBridge again.
bool JsonIsEmpty(const Mode& m) { return m == Mode::kBridge; }

// Has no hooks, so it is written as its number: kHigh becomes 2.
enum class Level : uint8_t { kLow = 1, kHigh = 2 };

struct Host {
  Mode NetworkMode = Mode::kBridge;
  Level Lvl = Level::kLow;
  std::vector<uint8_t> Blob;
  std::vector<Mode> Modes;
};
QV_JSON_RECORD(Host, QV_FIELD(NetworkMode, OmitEmpty), QV_FIELD(Lvl), QV_FIELD(Blob, OmitEmpty), QV_FIELD(Modes));

struct Keyed {
  std::map<int, std::string> ByInt;
  std::map<std::string, std::vector<int>> Lists;
};
// The option on Lists also reaches the vectors inside the map, so an empty one under a key is
// written as [].
QV_JSON_RECORD(Keyed, QV_FIELD(ByInt), QV_FIELD(Lists, EmptyNotNull));

struct Cased {
  int lower = 0;
  int upper = 0;
};
// The keys differ only in case, so a lookup that ignored case from the start would always settle
// on lower.
QV_JSON_RECORD(Cased, QV_FIELD(lower, "name"), QV_FIELD(upper, "Name"));

struct Misc {
  std::unordered_map<std::string, int> Hashed;
  std::chrono::nanoseconds Interval{0};
  // vector<bool> hands out proxy objects instead of bool references, so its elements cannot be
  // read through a plain bool pointer.
  std::vector<bool> Flags;
};
QV_JSON_RECORD(Misc, QV_FIELD(Hashed), QV_FIELD(Interval, OmitEmpty), QV_FIELD(Flags));

// A class template, described by hand.
template <typename T>
struct List {
  std::vector<T> Items;
  int Total = 0;
};
// Written by hand because QV_JSON_RECORD describes one concrete type and has no place for the
// extra parameter T. QvSelf must be declared, since QV_FIELD refers to it, and the option is
// qualified because the macro's using-directive is absent. The returned name appears in errors, as
// in List.total.
template <typename T, typename B>
const char* QvJsonRecord(base::json::Tag<List<T>>, B& b) {
  using QvSelf = List<T>;
  b.Add({QV_FIELD(Items, base::json::EmptyNotNull), QV_FIELD(Total, "total")});
  return "List";
}

}  // namespace engine_like

namespace {

using base::json::Marshal;
using base::json::Unmarshal;
using namespace engine_like;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it gives an
// empty string, so the caller's comparison normally fails too.
std::string MustMarshal(const auto& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// The labels are given with z first but come out with a<b> first, in key order. The second port
// has neither an IP nor a public port, so both keys are missing from its object.
TEST(JsonRecordTest, WritesFieldsInDeclaredOrderAndReadsThemBack) {
  Summary s;
  s.Id = "abc";
  s.Names = {"/web"};
  s.Ports = {{"0.0.0.0", 80, 8080, "tcp"}, {"", 53, std::nullopt, "udp"}};
  s.Labels = {{"z", "1"}, {"a<b>", "x&y"}};
  s.State_ = State{"running", true, 42};
  s.Ratio = 0.5;
  std::string text = MustMarshal(s);
  EXPECT_EQ(text,
            R"({"Id":"abc","Names":["/web"],"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},)"
            R"({"PrivatePort":53,"Type":"udp"}],"Labels":{"a\u003cb\u003e":"x\u0026y","z":"1"},)"
            R"("State":{"Status":"running","Running":true,"Pid":42},"Main":null,"Ratio":0.5})");

  Summary back;
  ASSERT_FALSE(Unmarshal(text, &back));
  // Summary declares no equality operator, so the record read back is compared through its text.
  EXPECT_EQ(MustMarshal(back), text);
  EXPECT_EQ(back.Labels.at("a<b>"), "x&y");
  ASSERT_TRUE(back.State_.has_value());
  EXPECT_EQ(back.State_->Pid, 42);
  EXPECT_FALSE(back.Ports[1].PublicPort.has_value());
}

TEST(JsonRecordTest, OmitEmptyFollowsGo) {
  Empties e;
  EXPECT_EQ(MustMarshal(e), R"({"R":{"b":0}})");
  e.B = true;
  e.I = -1;
  e.S = "s";
  // For lists, maps, optionals and pointers it is the holder that counts, not what it holds: one
  // element 0, an optional holding 0 and a pointer to 0 are all written.
  e.V = {0};
  e.M = {{"k", 0}};
  e.O = 0;
  e.P = std::make_shared<int>(0);
  EXPECT_EQ(MustMarshal(e), R"({"B":true,"I":-1,"S":"s","V":[0],"M":{"k":0},"O":0,"P":0,"R":{"b":0}})");
}

TEST(JsonRecordTest, EmptyListsAndMapsWriteNullUnlessMarked) {
  Summary s;
  // Ports, State and Ratio are absent through OmitEmpty; Names and Labels are empty but unmarked,
  // so they become null, as does the null Main.
  EXPECT_EQ(MustMarshal(s), R"({"Id":"","Names":null,"Labels":null,"Main":null})");
  Keyed k;
  k.Lists["a"] = {};
  EXPECT_EQ(MustMarshal(k), R"({"ByInt":null,"Lists":{"a":[]}})");
  // At the top there is no field to mark: an empty list is [].
  EXPECT_EQ(MustMarshal(std::vector<Summary>{}), "[]");
  EXPECT_EQ(MustMarshal(std::map<std::string, int>{}), "{}");
}

TEST(JsonRecordTest, ReadsKeysWithoutRegardToCaseIgnoringUnknownAndNull) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;  // the record written back
  };
  // The nested unknown value has to be skipped whole, or the key after it could not be read. In
  // the duplicate row, Pid matches exactly and pid by folding; both reach the same field, so the
  // later 2 replaces 1.
  const Case cases[] = {
      {"other case", R"({"status":"up","RUNNING":true,"pId":7})", R"({"Status":"up","Running":true,"Pid":7})"},
      {"unknown keys", R"({"Status":"up","Extra":{"deep":[1,2,{"x":null}]},"more":"x"})",
       R"({"Status":"up","Running":false,"Pid":0})"},
      {"null is absent", R"({"Status":null,"Running":null,"Pid":3})", R"({"Status":"","Running":false,"Pid":3})"},
      {"last duplicate wins", R"({"Pid":1,"pid":2})", R"({"Status":"","Running":false,"Pid":2})"},
  };
  for (const auto& c : cases) {
    State st;
    ASSERT_FALSE(Unmarshal(c.text, &st)) << c.name;
    EXPECT_EQ(MustMarshal(st), c.want) << c.name;
  }
}

TEST(JsonRecordTest, ExactKeyIsPreferredOverFoldedOne) {
  struct Case {
    const char* text;
    int lower, upper;
  };
  // FindField goes over the exact keys first and folds case only in a second pass. With folding
  // alone, "Name" would stop at lower, which is listed first, and the first row would give 1, 0.
  const Case cases[] = {
      {R"({"Name":1})", 0, 1},
      {R"({"name":2})", 2, 0},
      {R"({"NAME":3})", 3, 0},  // no exact match: the first field in order
  };
  for (const auto& c : cases) {
    Cased v;
    ASSERT_FALSE(Unmarshal(c.text, &v)) << c.text;
    EXPECT_EQ(v.lower, c.lower) << c.text;
    EXPECT_EQ(v.upper, c.upper) << c.text;
  }
}

TEST(JsonRecordTest, NullResetsOptionalAndPointersButLeavesOtherValues) {
  Summary s;
  // The members are filled beforehand so that a null has something to keep or to clear.
  s.Id = "keep";
  s.Names = {"keep"};
  s.State_ = State{};
  s.Main = std::make_shared<Port>();
  ASSERT_FALSE(Unmarshal(R"({"Id":null,"Names":null,"State":null,"Main":null})", &s));
  EXPECT_EQ(s.Id, "keep");
  EXPECT_EQ(s.Names, std::vector<std::string>{"keep"});
  EXPECT_FALSE(s.State_.has_value());
  EXPECT_EQ(s.Main, nullptr);
}

TEST(JsonRecordTest, InlineGroupsStandAtTheOuterLevel) {
  Inspect in;
  in.Id = "c1";
  // Goes into the shadowed member, so the text must not contain it.
  in.Base::Name = "hidden";
  in.Name = "/web";
  in.RestartCount = 2;
  in.Net.Bridge = "docker0";
  std::string text = MustMarshal(in);
  EXPECT_EQ(text, R"({"Id":"c1","RestartCount":2,"Mounts":[],"Bridge":"docker0","Name":"/web"})");

  Inspect back;
  ASSERT_FALSE(Unmarshal(R"({"Id":"c2","Name":"/db","RestartCount":5,"Bridge":"br","Gateway":"10.0.0.1"})", &back));
  EXPECT_EQ(back.Id, "c2");
  EXPECT_EQ(back.Name, "/db");
  // The key Name leads to the outer member alone; the shadowed one keeps its default.
  EXPECT_EQ(back.Base::Name, "");
  EXPECT_EQ(back.RestartCount, 5);
  EXPECT_EQ(back.Net.Bridge, "br");
  EXPECT_EQ(back.Net.Gateway, "10.0.0.1");
}

TEST(JsonRecordTest, PointerInlineGroupIsSkippedWhenNullAndMadeWhenRead) {
  WithOptionalGroup w;
  w.Kind = "k";
  EXPECT_EQ(MustMarshal(w), R"({"Kind":"k"})");

  WithOptionalGroup back;
  ASSERT_FALSE(Unmarshal(R"({"Kind":"k"})", &back));
  EXPECT_EQ(back.Net, nullptr);
  // Reads into the same record, whose Net is still null; the Bridge key is what creates the group.
  ASSERT_FALSE(Unmarshal(R"({"Kind":"k","Bridge":"b"})", &back));
  ASSERT_NE(back.Net, nullptr);
  EXPECT_EQ(back.Net->Bridge, "b");
  EXPECT_EQ(MustMarshal(back), R"({"Kind":"k","Bridge":"b"})");
}

TEST(JsonRecordTest, SameKeyFromTwoGroupsAtOneDepthIsDropped) {
  Both b;
  b.a.X = 1;
  b.a.OnlyA = 2;
  b.b.X = 3;
  EXPECT_EQ(MustMarshal(b), R"({"OnlyA":2})");
  Both back;
  // With both entries dropped, X is an unknown key: its value is skipped without an error.
  ASSERT_FALSE(Unmarshal(R"({"X":9,"OnlyA":4})", &back));
  EXPECT_EQ(back.a.X, 0);
  EXPECT_EQ(back.b.X, 0);
  EXPECT_EQ(back.a.OnlyA, 4);
}

TEST(JsonRecordTest, RawMessageKeepsExactBytes) {
  const std::string text = R"({"Type":"t","Payload": {"b" : [1, 2.50, "\u0041"] ,"a":1e3},"Aux":null})";
  Envelope e;
  ASSERT_FALSE(Unmarshal(text, &e));
  EXPECT_EQ(e.Payload.bytes, R"({"b" : [1, 2.50, "\u0041"] ,"a":1e3})");
  EXPECT_FALSE(e.Aux.has_value());
  // Written back byte for byte but for the space between tokens.
  EXPECT_EQ(MustMarshal(e), R"({"Type":"t","Payload":{"b":[1,2.50,"\u0041"],"a":1e3}})");

  Envelope n;
  ASSERT_FALSE(Unmarshal(R"({"Payload":null,"Aux":"x"})", &n));
  EXPECT_EQ(n.Payload.bytes, "null");
  ASSERT_TRUE(n.Aux.has_value());
  EXPECT_EQ(n.Aux->bytes, R"("x")");

  Envelope bad;
  // Broken text can be stored freely; it is encoding that checks it and makes Marshal fail.
  bad.Payload.bytes = "{nope";
  auto r = Marshal(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::As<base::json::SyntaxError>(r.error()), nullptr);
}

TEST(JsonRecordTest, NumbersOutOfRangeNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The rows sit just past a limit or have the wrong form: 65536 is one above the uint16 maximum,
  // and 18446744073709551616 is 2^64. 1e3 is a whole number, yet its exponent form is refused for
  // an integer. 1e39 would fit a double but not a float. A value that is not a number at all is
  // named by its kind, without its text.
  const Case cases[] = {
      {R"({"x":300})", "json: cannot unmarshal number 300 into struct field Numbers.x of type uint8"},
      {R"({"x":-1})", "json: cannot unmarshal number -1 into struct field Numbers.x of type uint8"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into struct field Numbers.i8 of type int8"},
      {R"({"u16":65536})", "json: cannot unmarshal number 65536 into struct field Numbers.u16 of type uint16"},
      {R"({"i32":1.5})", "json: cannot unmarshal number 1.5 into struct field Numbers.i32 of type int32"},
      {R"({"i32":1e3})", "json: cannot unmarshal number 1e3 into struct field Numbers.i32 of type int32"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into struct field Numbers.u64 of type uint64"},
      {R"({"i64":"7"})", "json: cannot unmarshal string into struct field Numbers.i64 of type int64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e39 into struct field Numbers.f32 of type float32"},
      {R"({"f64":1e400})", "json: cannot unmarshal number 1e400 into struct field Numbers.f64 of type float64"},
      {R"({"f64":true})", "json: cannot unmarshal bool into struct field Numbers.f64 of type float64"},
  };
  for (const auto& c : cases) {
    Numbers n;
    auto err = Unmarshal(c.text, &n);
    EXPECT_EQ(err.Message(), c.error) << c.text;
    EXPECT_NE(base::As<base::json::UnmarshalTypeError>(err), nullptr) << c.text;
  }
}

TEST(JsonRecordTest, NumbersInRangeAreRead) {
  Numbers n;
  // The integers stand on their exact limits. The lowest int64 is the delicate one, as its
  // magnitude without the sign does not fit in an int64. Too small and too large differ for
  // floats: 1e-400 becomes 0, while 1e400 is an error.
  ASSERT_FALSE(Unmarshal(
      R"({"x":255,"i8":-128,"u16":65535,"i32":-2147483648,"u64":18446744073709551615,"i64":-9223372036854775808,)"
      R"("f32":3.4e38,"f64":1e-400})",
      &n));
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.i8, -128);
  EXPECT_EQ(n.u16, 65535);
  EXPECT_EQ(n.i32, INT32_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  EXPECT_EQ(n.i64, INT64_MIN);
  EXPECT_FLOAT_EQ(n.f32, 3.4e38f);
  EXPECT_EQ(n.f64, 0);  // too small for a double: zero, as Go reads it
}

TEST(JsonRecordTest, TypeErrorsNameTheFieldPathAndInnermostRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The message joins the name of the innermost record to the full path of keys from the
  // outermost, hence Inner.a.b and not Outer.a.b. A map key adds nothing to the path, so the k in
  // the third row does not appear. Types go by Go names, with int shown as int32.
  const Case cases[] = {
      {R"({"a":{"b":"x"}})", "json: cannot unmarshal string into struct field Inner.a.b of type int32"},
      {R"({"a":[1]})", "json: cannot unmarshal array into struct field Outer.a of type Inner"},
      {R"({"m":{"k":{"b":{}}}})", "json: cannot unmarshal object into struct field Inner.m.b of type int32"},
      {R"({"m":[]})", "json: cannot unmarshal array into struct field Outer.m of type map[string]Inner"},
      {R"({"after":1})", "json: cannot unmarshal number into struct field Outer.after of type string"},
      {R"("text")", "json: cannot unmarshal string into value of type Outer"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(Unmarshal(c.text, &o).Message(), c.error) << c.text;
  }
  std::vector<int> v;
  EXPECT_EQ(Unmarshal(R"([1,"2"])", &v).Message(), "json: cannot unmarshal string into value of type int32");
}

TEST(JsonRecordTest, KeepsWhatFittedAroundATypeError) {
  Summary s;
  // Two values do not fit here, the string for Names and 70000 for a uint16, and the first is the
  // one reported. Reading carries on past both, so Ratio at the end is still stored.
  auto err = Unmarshal(R"({"Id":"x1","Names":"oops","Ports":[{"PrivatePort":70000},{"PrivatePort":22}],"Ratio":2})",
                       &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into struct field Summary.Names of type []string");
  EXPECT_EQ(s.Id, "x1");
  ASSERT_EQ(s.Ports.size(), 2u);
  // The element whose port did not fit stays in the list with its default value.
  EXPECT_EQ(s.Ports[0].PrivatePort, 0);
  EXPECT_EQ(s.Ports[1].PrivatePort, 22);
  EXPECT_EQ(s.Ratio, 2);
}

TEST(JsonRecordTest, SyntaxErrorStoresNothing) {
  State st;
  auto err = Unmarshal(R"({"Status":"up","Pid":})", &st);
  ASSERT_NE(base::As<base::json::SyntaxError>(err), nullptr);
  EXPECT_EQ(err.Message(), "invalid character '}' looking for beginning of value");
  // Status comes before the fault and is well formed, yet it is not stored: unlike a type error, a
  // syntax error leaves the record as it was.
  EXPECT_EQ(st.Status, "");
}

TEST(JsonRecordTest, CustomCodecsEnumsAndBytes) {
  Host h;
  h.NetworkMode = Mode::kHost;
  h.Lvl = Level::kHigh;
  // Bytes are written as base64 text instead of a list of numbers; these five give eight
  // characters, the last being the = padding.
  h.Blob = {0xde, 0xad, 0xbe, 0xef, 0x00};
  h.Modes = {Mode::kBridge, Mode::kHost};
  std::string text = MustMarshal(h);
  EXPECT_EQ(text, R"({"NetworkMode":"host","Lvl":2,"Blob":"3q2+7wA=","Modes":["bridge","host"]})");
  Host back;
  ASSERT_FALSE(Unmarshal(text, &back));
  EXPECT_EQ(back.NetworkMode, Mode::kHost);
  EXPECT_EQ(back.Lvl, Level::kHigh);
  EXPECT_EQ(back.Blob, h.Blob);
  EXPECT_EQ(back.Modes, h.Modes);

  // The hook's own emptiness rule, and its error, which stops reading.
  EXPECT_EQ(MustMarshal(Host{}), R"({"Lvl":1,"Modes":null})");
  // The hook returns this error itself, so the message has no field name, unlike the type error
  // checked next.
  auto err = Unmarshal(R"({"NetworkMode":"none","Lvl":2})", &back);
  EXPECT_EQ(err.Message(), R"(unknown network mode "none")");
  err = Unmarshal(R"({"NetworkMode":5})", &back);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into struct field Host.NetworkMode of type Mode");
  err = Unmarshal(R"({"Blob":"***"})", &back);
  EXPECT_EQ(err.Message(), "illegal base64 data at input byte 0");
  // A list of numbers is accepted for bytes as well as base64 text.
  ASSERT_FALSE(Unmarshal(R"({"Blob":[1,2,255]})", &back));
  EXPECT_EQ(back.Blob, (std::vector<uint8_t>{1, 2, 255}));
}

TEST(JsonRecordTest, IntegerMapKeysAreSortedAsText) {
  Keyed k;
  // The map holds its keys as -1, 2, 10, but as text "10" sorts before "2", and the minus sign
  // comes before the digits.
  k.ByInt = {{2, "b"}, {10, "j"}, {-1, "m"}};
  std::string text = MustMarshal(k);
  EXPECT_EQ(text, R"({"ByInt":{"-1":"m","10":"j","2":"b"},"Lists":{}})");
  Keyed back;
  ASSERT_FALSE(Unmarshal(text, &back));
  EXPECT_EQ(back.ByInt, k.ByInt);
  // The key x does not parse as an integer, which is reported as a type error; the entry after it
  // is still read.
  auto err = Unmarshal(R"({"ByInt":{"x":"y","3":"z"}})", &back);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number x into struct field Keyed.ByInt of type int32");
  EXPECT_EQ(back.ByInt.at(3), "z");
}

TEST(JsonRecordTest, HashMapsDurationsAndBoolLists) {
  Misc m;
  // An unordered_map has no order to rely on, so the keys must be sorted on writing for the text
  // to be predictable.
  m.Hashed = {{"b", 2}, {"a", 1}, {"c", 3}};
  // Durations are written as a count of nanoseconds: 1500 ms is 1500 * 1000000 = 1500000000.
  m.Interval = std::chrono::milliseconds(1500);
  m.Flags = {true, false};
  std::string text = MustMarshal(m);
  EXPECT_EQ(text, R"({"Hashed":{"a":1,"b":2,"c":3},"Interval":1500000000,"Flags":[true,false]})");
  Misc back;
  ASSERT_FALSE(Unmarshal(text, &back));
  EXPECT_EQ(back.Hashed, m.Hashed);
  EXPECT_EQ(back.Interval, m.Interval);
  EXPECT_EQ(back.Flags, m.Flags);
}

TEST(JsonRecordTest, TemplateRecords) {
  List<Port> l;
  EXPECT_EQ(MustMarshal(l), R"({"Items":[],"total":0})");
  // The key items matches Items by folding case.
  ASSERT_FALSE(Unmarshal(R"({"items":[{"PrivatePort":1}],"total":1})", &l));
  ASSERT_EQ(l.Items.size(), 1u);
  EXPECT_EQ(l.Items[0].PrivatePort, 1);
  EXPECT_EQ(Unmarshal(R"({"total":"x"})", &l).Message(),
            "json: cannot unmarshal string into struct field List.total of type int32");
}

TEST(JsonRecordTest, UnsupportedFloatFailsMarshal) {
  Numbers n;
  n.f64 = std::numeric_limits<double>::quiet_NaN();
  auto r = Marshal(n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
  // The same record is used again, so the infinity replaces the NaN before the second call.
  n.f64 = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(n).error().Message(), "json: unsupported value: -Inf");
}

}  // namespace

namespace {

// A task that still encodes while the process exits, as a last submission
// at a program's end does: the static destructors must leave the codec's
// tables alone (a sanitizer build reports a use after free otherwise).
TEST(RecordCodecAtExit, ATaskMayEncodeWhileTheProcessExits) {
  const int status = testing::support::ExitStatusWhileBusy([] {
    engine_like::Summary s;
    s.Id = "c0ffee";
    s.Names = {"/db"};
    s.Labels = {{"a", "b"}};
    s.Ports = {engine_like::Port{.IP = "127.0.0.1", .PrivatePort = 5432, .PublicPort = 5432, .Type = "tcp"}};
    s.Main = std::make_shared<engine_like::Port>();
    // A map of lists of records takes the encoder through the container codecs at the top level
    // too, not just through Summary's table.
    std::map<std::string, std::vector<engine_like::Port>> m{{"x", s.Ports}};
    // Never ends by itself, so encoding is still under way when the process exits.
    for (;;) {
      (void)base::json::Marshal(s);
      (void)base::json::Marshal(m);
    }
  });
  ASSERT_NE(status, -1);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; death by a
  // signal fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
