/*
 * Gathers failures into one error whose text is built from the stored list on each request, while
 * Unwrap() hands back the single errors.
 */
#include "engine/api/types/network/join.h"
#include "base/strings.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace engine::api::types::network {

namespace {

class ListNode : public base::ErrorNode {
 public:
  explicit ListNode(std::vector<base::Error> errs) : errs_(std::move(errs)) {}

  std::string Text() const override {
    if (errs_.size() == 1) return std::string(base::TrimSpace(errs_[0].Message()));
    std::string out = "* ";
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += "\n* ";
      // The texts "a\nb" and "c" come out as "* a\n\tb\n* c".
      for (char c : errs_[i].Message()) {
        out += c;
        if (c == '\n') out += '\t';
      }
    }
    return out;
  }
  std::vector<base::Error> Unwrap() const override { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

}  // namespace

base::Error JoinErrors(std::vector<base::Error> errs) {
  // Empty errors go first, so a ListNode holds at least one failure and a lone real one gets the
  // trimmed form.
  errs.erase(std::remove_if(errs.begin(), errs.end(), [](const base::Error& e) { return !e; }), errs.end());
  if (errs.empty()) return base::Error();
  return base::Make<ListNode>(std::move(errs));
}

}  // namespace engine::api::types::network
