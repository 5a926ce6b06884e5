/*
 * Exercises Args from building and matching through to its JSON forms, mostly with tables of cases
 * run in a loop. Sets that Add cannot produce, such as an empty one or a value flagged false, are
 * brought in as JSON through UnmarshalJSON or FromJSON. A base::Error tests true when it holds an
 * error, so ASSERT_FALSE or EXPECT_FALSE around a call that returns one means the call must
 * succeed. Failures are checked by message text and, where callers depend on it, by kind.
 */
#include "engine/api/types/filters/args.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "engine/errdefs/errdefs.h"

namespace engine::api::types::filters {
namespace {

using Strings = std::vector<std::string>;

// Values form a set, so "status" given twice with "running" holds it once. Keys and Get answer in
// byte order, not in the order of adding: "label" before "status", "paused" before "running".
TEST(Args, AddDelGetKeysLenContains) {
  Args args = NewArgs({Arg("status", "running"), Arg("label", "a=b"), Arg("status", "paused")});
  args.Add("status", "running");  // already there
  EXPECT_EQ(args.Len(), 2u);
  EXPECT_EQ(args.Keys(), (Strings{"label", "status"}));
  EXPECT_EQ(args.Get("status"), (Strings{"paused", "running"}));
  EXPECT_EQ(args.Get("missing"), Strings{});
  EXPECT_TRUE(args.Contains("label"));
  EXPECT_FALSE(args.Contains("Label"));  // keys compare exactly

  args.Del("status", "paused");
  EXPECT_EQ(args.Get("status"), Strings{"running"});
  // Deleting an unknown value or an unknown key must leave both keys in place.
  args.Del("status", "nope");
  args.Del("nokey", "x");
  EXPECT_EQ(args.Len(), 2u);

  // The last value takes its key with it.
  args.Del("status", "running");
  EXPECT_FALSE(args.Contains("status"));
  EXPECT_EQ(args.Keys(), Strings{"label"});
  EXPECT_EQ(Args().Len(), 0u);
}

// Runs one set of arguments through the four single-value matches, so the same key can be compared
// across them: "web-1" fails ExactMatch on "name", while "my-web-1" passes Match.
TEST(Args, MatchesFollowTheirRules) {
  // A key whose set came in empty (from JSON) counts as "no filter".
  Args args;
  // Add always stores a value, so a key with an empty set has to come from JSON. UnmarshalJSON
  // adds to what is there, and the calls below add more to the same object.
  ASSERT_FALSE(args.UnmarshalJSON(R"({"empty":{}})"));
  args.Add("name", "web");
  args.Add("name", "^db-[0-9]+$");
  args.Add("one", "only");
  // An unclosed group, which RE2 refuses to compile. It can match only as plain text, never as a
  // pattern.
  args.Add("bad", "(");

  enum Op { kExact, kUnique, kFuzzy, kMatch };
  struct Case {
    Op op;
    const char* key;
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {kExact, "absent", "anything", true},
      {kExact, "empty", "anything", true},
      {kExact, "name", "web", true},
      {kExact, "name", "web-1", false},
      {kExact, "name", "WEB", false},
      {kUnique, "absent", "x", true},
      {kUnique, "empty", "x", true},
      {kUnique, "one", "only", true},
      {kUnique, "one", "other", false},
      {kUnique, "name", "web", false},  // the key has two values
      {kFuzzy, "absent", "x", true},
      {kFuzzy, "name", "web", true},
      {kFuzzy, "name", "webserver", true},
      {kFuzzy, "name", "my-web", false},
      {kFuzzy, "one", "onl", false},
      {kMatch, "absent", "x", true},
      {kMatch, "name", "web", true},
      {kMatch, "name", "my-web-1", true},  // "web" is found inside
      {kMatch, "name", "db-12", true},
      {kMatch, "name", "db-x", false},
      {kMatch, "name", "mydb-1", false},
      {kMatch, "bad", "(", true},  // an exact value beats a broken pattern
      {kMatch, "bad", "x(", false},
  };

  for (const auto& c : cases) {
    bool got = false;
    switch (c.op) {
      case kExact:
        got = args.ExactMatch(c.key, c.value);
        break;
      case kUnique:
        got = args.UniqueExactMatch(c.key, c.value);
        break;
      case kFuzzy:
        got = args.FuzzyMatch(c.key, c.value);
        break;
      case kMatch:
        got = args.Match(c.key, c.value);
        break;
    }
    // The streamed operation, key and value identify the failing row, since all rows share this
    // one line.
    EXPECT_EQ(got, c.want) << "op " << c.op << " " << c.key << " " << c.value;
  }
}

// Patterns come from the caller and texts from the engine: matching is
// linear, so a long text cannot run the task off its stack.
TEST(Args, MatchTakesTheEnginesSyntaxOnAnyLengthOfText) {
  // The anchors force the pattern to account for the whole text, so one "c" at the very end of
  // 200001 characters must turn the match into a failure.
  Args args;
  args.Add("name", "^(a|b)*$");
  args.Add("label", "(?i)^web$");
  std::string long_text;
  for (int i = 0; i < 200000; ++i) long_text += (i % 2) ? 'a' : 'b';
  EXPECT_TRUE(args.Match("name", long_text));
  EXPECT_FALSE(args.Match("name", long_text + "c"));
  // The "(?i)" prefix lifts the case rule for this pattern alone; "webs" still fails because of
  // the "$".
  EXPECT_TRUE(args.Match("label", "WeB"));
  EXPECT_FALSE(args.Match("label", "webs"));
}

// Each value must be satisfied, so "a=b" with "c" fails when the sources hold only "a". A bare "a"
// accepts any text, even an empty one, while "a=" accepts only the empty text.
TEST(Args, MatchKVListComparesNamesAndTexts) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> values;
    Map sources;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"a=b"}, {{"a", "b"}}, true},
      {{"a=b"}, {{"a", "c"}}, false},
      {{"a=b"}, {}, false},
      {{"a"}, {{"a", "anything"}}, true},
      {{"a"}, {{"a", ""}}, true},
      {{"a"}, {{"b", "x"}}, false},
      {{"a=b", "c"}, {{"a", "b"}, {"c", "d"}}, true},
      {{"a=b", "c"}, {{"a", "b"}}, false},
      {{"a=b=c"}, {{"a", "b=c"}}, true},
      {{"a="}, {{"a", ""}}, true},
      {{"a="}, {{"a", "x"}}, false},
  };
  for (const auto& c : cases) {
    Args args;
    // A row without values adds nothing, so the key stays absent and even empty sources match.
    for (const auto& v : c.values) args.Add("label", v);
    EXPECT_EQ(args.MatchKVList("label", c.sources), c.want)
        << ::testing::PrintToString(c.values) << " against " << ::testing::PrintToString(c.sources);
  }
}

// The arguments are written as JSON so that rows can hold an empty set and a false flag. "1" and
// "true" together are one kind and read as true; "1" with "false" is both kinds, so the default
// comes back with an error that lists the values in byte order.
TEST(Args, GetBoolOrDefaultReadsOneKindOfFlag) {
  struct Case {
    const char* json;  // the arguments
    bool def;
    bool want;
    const char* error;  // "" for none
  };
  // Where an error is expected, want equals def, because the default is returned along with the
  // error.
  const Case cases[] = {
      {R"({})", true, true, ""},
      {R"({"dangling":{"1":true}})", false, true, ""},
      {R"({"dangling":{"true":true}})", false, true, ""},
      {R"({"dangling":{"0":true}})", true, false, ""},
      {R"({"dangling":{"false":true}})", true, false, ""},
      {R"({"dangling":{"true":true,"1":true}})", false, true, ""},
      {R"({"dangling":{}})", true, true, "invalid filter 'dangling'"},
      {R"({"dangling":{"1":true,"false":true}})", true, true, "invalid filter 'dangling=[1 false]'"},
      {R"({"dangling":{"maybe":true}})", false, false, "invalid filter 'dangling=[maybe]'"},
      // A value present with a false flag does not count.
      {R"({"dangling":{"1":false}})", true, true, "invalid filter 'dangling=[1]'"},
  };
  for (const auto& c : cases) {
    auto args = FromJSON(c.json);
    ASSERT_TRUE(args.ok()) << c.json;
    auto [got, err] = args->GetBoolOrDefault("dangling", c.def);
    EXPECT_EQ(got, c.want) << c.json;
    // Success is an empty error, whose message is the empty text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.Message(), c.error) << c.json;
    if (err) {
      EXPECT_TRUE(base::IsKind(err, errdefs::kInvalidParameter)) << c.json;
    }
  }
}

// "label" passes, so the error must name "zzz". Accepted keys that the arguments do not use, such
// as "until", are no error.
TEST(Args, ValidateNamesTheFirstUnknownKey) {
  Args args = NewArgs({Arg("label", "a"), Arg("zzz", "b")});
  EXPECT_FALSE(args.Validate({"label", "zzz", "until"}));
  base::Error err = args.Validate({"label"});
  EXPECT_EQ(err.Message(), "invalid filter 'zzz'");
  EXPECT_TRUE(base::IsKind(err, errdefs::kInvalidParameter));
  EXPECT_NE(base::As<invalidFilter>(err), nullptr);
  // With no keys there is nothing to refuse, even when nothing is accepted.
  EXPECT_FALSE(Args().Validate({}));
}

// The callback records each value before it answers, so seen shows how far the walk went: "a",
// then "b", which fails, and never "c".
TEST(Args, WalkValuesStopsAtTheFirstError) {
  Args args = NewArgs({Arg("id", "a"), Arg("id", "b"), Arg("id", "c")});
  Strings seen;
  const base::Error stop = base::New("stop");
  base::Error err = args.WalkValues("id", [&](const std::string& v) {
    seen.push_back(v);
    return v == "b" ? stop : base::Error();
  });
  // The callback's own error comes back, not one wrapped around it.
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (Strings{"a", "b"}));

  seen.clear();
  // The callback would fail if called, so success here shows that it was not.
  EXPECT_FALSE(args.WalkValues("missing", [&](const std::string& v) {
    seen.push_back(v);
    return stop;
  }));
  EXPECT_TRUE(seen.empty());
}

// Both copies are changed after cloning. Deleting the only value from a empties it, while b keeps
// "v" and its own additions.
TEST(Args, CloneIsDeep) {
  Args a = NewArgs({Arg("k", "v")});
  Args b = a.Clone();
  b.Add("k", "w");
  b.Add("other", "x");
  a.Del("k", "v");
  EXPECT_EQ(a.Len(), 0u);
  EXPECT_EQ(b.Get("k"), (Strings{"v", "w"}));
  EXPECT_TRUE(b.Contains("other"));
}

// An empty filter name leaves the values out of the text too. No value list and an empty one
// differ: the second prints "=[]".
TEST(InvalidFilter, Texts) {
  struct Case {
    std::string filter;
    std::optional<Strings> value;
    const char* text;
  };
  const Case cases[] = {
      {"", std::nullopt, "invalid filter"},
      {"", Strings{"x"}, "invalid filter"},
      {"dangling", std::nullopt, "invalid filter 'dangling'"},
      {"dangling", Strings{}, "invalid filter 'dangling=[]'"},
      {"dangling", Strings{"maybe"}, "invalid filter 'dangling=[maybe]'"},
      {"dangling", Strings{"a", "b"}, "invalid filter 'dangling=[a b]'"},
  };
  for (const auto& c : cases) {
    base::Error err = base::Make<invalidFilter>(c.filter, c.value);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(base::IsKind(err, errdefs::kInvalidParameter)) << c.text;
  }
}

TEST(ArgsJSON, ToJSONWritesObjectsInByteOrder) {
  struct Case {
    Args args;
    const char* want;
  };
  const Case cases[] = {
      {Args(), ""},
      {NewArgs({Arg("label", "a=b")}), R"({"label":{"a=b":true}})"},
      {NewArgs({Arg("b", "2"), Arg("a", "z"), Arg("a", "Y"), Arg("B", "1")}),
       R"({"B":{"1":true},"a":{"Y":true,"z":true},"b":{"2":true}})"},
      {NewArgs({Arg("name", "<a&b>")}), R"({"name":{"\u003ca\u0026b\u003e":true}})"},
      {NewArgs({Arg("k", "é\"\n")}), R"({"k":{"é\"\n":true}})"},
  };
  for (const auto& c : cases) {
    auto got = ToJSON(c.args);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // MarshalJSON gives "{}" for empty arguments where ToJSON gives the empty text, so the two are
  // not interchangeable.
  auto empty = Args().MarshalJSON();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{}");
}

// The list form is refused here; only FromJSON falls back to it. A null in place of a key's values
// keeps the key with an empty set, while a null for the whole text gives no keys.
TEST(ArgsJSON, UnmarshalReadsOnlyTheObjectForm) {
  struct Case {
    const char* json;
    bool ok;
    Args::Fields want;
  };
  const Case cases[] = {
      {R"({"a":{"x":true,"y":false}})", true, {{"a", {{"x", true}, {"y", false}}}}},
      {R"({"a":{}})", true, {{"a", {}}}},
      {R"({"a":null})", true, {{"a", {}}}},
      {R"(null)", true, {}},
      {R"({"A":{"X":true}})", true, {{"A", {{"X", true}}}}},  // keys are data: case kept
      {R"({"a":["x"]})", false, {}},
      {R"({"a":{"x":"yes"}})", false, {}},
      {R"(["a"])", false, {}},
      {R"({"a":)", false, {}},
  };
  for (const auto& c : cases) {
    Args args;
    base::Error err = args.UnmarshalJSON(c.json);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Message();
    // After a failure the contents of args are not checked, so callers should not count on them.
    if (c.ok) {
      EXPECT_EQ(args.fields(), c.want) << c.json;
    }
  }
}

// Values from a list get the flag true, as if put in with Add, and an empty list keeps its key
// with no values.
TEST(ArgsJSON, FromJSONReadsBothForms) {
  struct Case {
    const char* json;
    Args::Fields want;
  };
  const Case cases[] = {
      {"", {}},
      {R"({"label":{"a=b":true}})", {{"label", {{"a=b", true}}}}},
      {R"({"label":["a=b","c"],"none":[]})", {{"label", {{"a=b", true}, {"c", true}}}, {"none", {}}}},
  };
  for (const auto& c : cases) {
    auto got = FromJSON(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().Message();
    EXPECT_EQ(got->fields(), c.want) << c.json;
  }
  // Text that fits neither form must fail with the invalid-parameter kind and one common prefix.
  for (const char* bad : {R"({"a":"x"})", "{", R"([1])"}) {
    auto got = FromJSON(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(base::IsKind(got.error(), errdefs::kInvalidParameter)) << bad;
    // rfind with position 0 looks only at the start, so this tests for a prefix; the detail after
    // it is left open.
    EXPECT_EQ(got.error().Message().rfind("invalid filter: ", 0), 0u) << got.error().Message();
  }
}

// Versions compare by number, not as text: "1.9" is below "1.22" and gets the list form, though it
// would sort after it as a string. An empty version gets the object form.
TEST(ArgsJSON, ToParamWithVersionPicksTheFormByVersion) {
  Args args = NewArgs({Arg("label", "b"), Arg("label", "a"), Arg("dangling", "true")});
  struct Case {
    const char* version;
    const char* want;
  };
  const Case cases[] = {
      {"1.21", R"({"dangling":["true"],"label":["a","b"]})"},
      {"1.9", R"({"dangling":["true"],"label":["a","b"]})"},
      {"1.22", R"({"dangling":{"true":true},"label":{"a":true,"b":true}})"},
      {"1.51", R"({"dangling":{"true":true},"label":{"a":true,"b":true}})"},
      {"", R"({"dangling":{"true":true},"label":{"a":true,"b":true}})"},
  };
  for (const auto& c : cases) {
    auto got = ToParamWithVersion(c.version, args);
    ASSERT_TRUE(got.ok()) << c.version << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.version;
  }
  // Empty arguments give the empty text for either form, so no parameter is sent.
  for (const char* v : {"1.21", "1.51", ""}) {
    auto none = ToParamWithVersion(v, Args());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "") << v;
  }
}

// A key stays even when no value is left for it, as an empty list. Keys are put in byte order, and
// "<" is escaped here as well.
TEST(ArgsJSON, LegacyFormKeepsOnlyTrueValues) {
  struct Case {
    const char* current;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":{"x":true,"y":false}})", R"({"a":["x"]})"},
      {R"({"a":{}})", R"({"a":[]})"},
      {R"({"b":{"<":true},"a":{"1":true}})", R"({"a":["1"],"b":["\u003c"]})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = encodeLegacyFilters(c.current);
    ASSERT_TRUE(got.ok()) << c.current << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.current;
  }
  EXPECT_FALSE(encodeLegacyFilters(R"({"a":1})").ok());
}

// A record with an Args field, which the codec handles through the JsonEncode and JsonDecode
// hooks.
struct Query {
  std::string Name;
  Args Filters;
};
QV_JSON_RECORD(Query, QV_FIELD(Name), QV_FIELD(Filters));

// Writes a record and reads it back, comparing the arguments with Args' own equality, which covers
// keys, values and flags.
TEST(ArgsJSON, WorksAsARecordField) {
  Query q{"prune", NewArgs({Arg("until", "24h")})};
  auto text = base::json::Marshal(q);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"Name":"prune","Filters":{"until":{"24h":true}}})");

  Query back;
  ASSERT_FALSE(base::json::Unmarshal(*text, &back));
  EXPECT_EQ(back.Filters, q.Filters);

  Query empty;
  // A null for the arguments must be accepted and leave them empty.
  ASSERT_FALSE(base::json::Unmarshal(R"({"filters":null})", &empty));
  EXPECT_EQ(empty.Filters.Len(), 0u);
  // As a field, empty arguments are written as {}, not left out and not turned into the empty text
  // that ToJSON gives.
  auto blank = base::json::Marshal(Query{});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, R"({"Name":"","Filters":{}})");
}

}  // namespace
}  // namespace engine::api::types::filters
