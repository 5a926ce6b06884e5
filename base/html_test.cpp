/*
 * Checks HTMLEscape against a table: empty input, multi-byte text left alone, markup escaped, and
 * "&amp;" escaped once more, since existing references are not recognised.
 */
#include "base/html.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HTMLEscape, ReplacesWhatCouldEndAnElementOrAnAttribute) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, é", "plain text, é"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
