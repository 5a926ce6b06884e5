/*
 * Checks NaturalLess on single pairs and as the comparator of a sort.
 */
#include "engine/cli/context/store/natural_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::cli::context::store {
namespace {

TEST(ContextNaturalLess, Pairs) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Some pairs appear both ways round, since a sort needs an order where two names are never each
  // less than the other. "a01b" against "a1c" is false because the extra zero decides before b and
  // c are compared.
  const Case cases[] = {
      {"ctx9", "ctx10", true}, {"ctx10", "ctx9", false}, {"ctx9", "ctx09", true},  {"ctx09", "ctx10", true},
      {"a", "a1", true},       {"a1", "a", false},       {"1a", "a", true},        {"a", "1a", false},
      {"a", "b", true},        {"b", "a", false},        {"a", "a", false},        {"", "a", true},
      {"x2y", "x2z", true},    {"x002", "x02", false},   {"x02", "x002", true},    {"10", "9", false},
      {"0", "00", true},       {"a0", "a00", true},      {"\xc3\xa9", "z", false}, {"a01b", "a1c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ContextNaturalLess, SortsContextNames) {
  std::vector<std::string> names = {"ctx10", "ctx9", "qxd", "ctx09", "a1", "a", "1a", "default"};
  std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) { return NaturalLess(x, y); });
  // "ctx9" and "ctx09" hold the same number, so the zero orders them, and both come before
  // "ctx10".
  EXPECT_EQ(names, (std::vector<std::string>{"1a", "a", "a1", "ctx9", "ctx09", "ctx10", "default", "qxd"}));
}

}  // namespace
}  // namespace engine::cli::context::store
