/*
 * Checks that editing JSON text changes only the member or element asked for and leaves spacing,
 * order and number spelling alone. Table tests parse a text, apply one edit through a callback and
 * compare the whole output, so a stray byte fails them. The others cover key lookup, raw element
 * access and the inputs that must not parse.
 */
#include "agent/pkg/velkor/jsonedit.h"

#include <gtest/gtest.h>

namespace agent::velkor {
namespace {

TEST(ObjectEditTest, EditsKeepEveryOtherByte) {
  struct Case {
    std::string name, in;
    std::function<void(ObjectEdit&)> edit;
    std::string want;
  } cases[] = {
      {"unchanged", R"( { "a" : 1,"Big":1152921504606846976 , "x":{"y":[1,2]} } )", [](ObjectEdit&) {},
       R"( { "a" : 1,"Big":1152921504606846976 , "x":{"y":[1,2]} } )"},
      {"replace", R"({"a": 1, "b": "two", "c": 3.50})", [](ObjectEdit& e) { e.Set("b", "true"); },
       R"({"a": 1, "b": true, "c": 3.50})"},
      {"add to empty", "{ }", [](ObjectEdit& e) { e.SetString("k", "v<"); }, R"({"k":"v\u003c" })"},
      {"add at end", R"({"a":1})", [](ObjectEdit& e) { e.Set("b", "2"); }, R"({"a":1,"b":2})"},
      {"remove first", R"({"a":1, "b":2, "c":3})", [](ObjectEdit& e) { e.Remove("a"); }, R"({"b":2, "c":3})"},
      {"remove middle", R"({"a":1, "b":2, "c":3})", [](ObjectEdit& e) { e.Remove("b"); }, R"({"a":1, "c":3})"},
      {"remove last", R"({"a":1, "b":2})", [](ObjectEdit& e) { e.Remove("b"); }, R"({"a":1})"},
      {"remove all", R"({ "a":1 })", [](ObjectEdit& e) { e.Remove("a"); }, R"({})"},
      {"case-insensitive match", R"({"labels":{}})", [](ObjectEdit& e) { e.Set("Labels", "null"); },
       R"({"labels":null})"},
      {"escaped key", R"({"a\u0062":1})", [](ObjectEdit& e) { e.Set("ab", "2"); }, R"({"a\u0062":2})"},
  };
  for (const auto& c : cases) {
    auto e = ObjectEdit::Parse(c.in);
    // Stops here on failure, as the edit below dereferences the result.
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().Message();
    c.edit(*e);
    EXPECT_EQ(e->Text(), c.want) << c.name;
  }
}

TEST(ObjectEditTest, GetFindsExactKeysFirstAndTheLastOfEqualOnes) {
  auto e = ObjectEdit::Parse(R"({"image":"a","Image":"b","x":1,"x":2})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Get("Image"), R"("b")");
  // No key is spelled "IMAGE", so both match by case alone and the later one wins.
  EXPECT_EQ(e->Get("IMAGE"), R"("b")");
  EXPECT_EQ(e->Get("x"), "2");
  EXPECT_FALSE(e->Get("y"));
}

TEST(ObjectEditTest, OnlyObjectsParse) {
  // The first two are valid JSON of another kind; the rest are broken or empty text.
  for (std::string bad : {"[1]", "\"x\"", "{", "{\"a\":}", ""}) EXPECT_FALSE(ObjectEdit::Parse(bad).ok()) << bad;
}

TEST(ArrayEditTest, ElementsAreReplacedInPlace) {
  // Removing the only element of [ "a" ] leaves two spaces, one from the lead and one from the
  // trail.
  struct Case {
    std::string name, in;
    std::function<void(ArrayEdit&)> edit;
    std::string want;
  } cases[] = {
      {"unchanged with space and a newline", " [ 1 ,{\"Big\":1152921504606846976}, \"x\" ]\n", [](ArrayEdit&) {},
       " [ 1 ,{\"Big\":1152921504606846976}, \"x\" ]\n"},
      {"middle replaced", R"(["a", "b",  "c"])", [](ArrayEdit& e) { e.Set(1, R"("B")"); }, R"(["a", "B",  "c"])"},
      {"empty", "[ ]\n", [](ArrayEdit&) {}, "[ ]\n"},
      {"first removed", R"(["a", "b",  "c"])", [](ArrayEdit& e) { e.Remove(0); }, R"(["b",  "c"])"},
      {"last removed", R"(["a", "b",  "c"])", [](ArrayEdit& e) { e.Remove(2); }, R"(["a", "b"])"},
      {"only one removed", R"([ "a" ])", [](ArrayEdit& e) { e.Remove(0); }, R"([  ])"},
  };
  for (const auto& c : cases) {
    auto e = ArrayEdit::Parse(c.in);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().Message();
    c.edit(*e);
    EXPECT_EQ(e->Text(), c.want) << c.name;
  }
  auto e = ArrayEdit::Parse(R"([1, [2, 3], {"a":[4]}])");
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 3u);
  // Nested values come back as written, inner space included, and their commas don't count as
  // separators of the outer array.
  EXPECT_EQ(e->Get(1), "[2, 3]");
  EXPECT_EQ(e->Get(2), R"({"a":[4]})");
  for (std::string bad : {"{}", "[1,", "null", ""}) EXPECT_FALSE(ArrayEdit::Parse(bad).ok()) << bad;
}

}  // namespace
}  // namespace agent::velkor
