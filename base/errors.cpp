/*
 * Builds the nodes behind Error and the one search that looks through them. A plain or wrapped
 * error fixes its whole text when it is made, while a join assembles its text from its members on
 * request. Is, IsKind and the header's As differ only in the test they hand to Walk, which reaches
 * the causes through Unwrap. Nodes are shared and const, so wrapping an error leaves the original
 * as it was.
 */
#include "base/errors.h"

namespace base {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->Unwrap();
}

namespace {

class TextNode : public ErrorNode {
 public:
  TextNode(std::string text, const Kind* kind) : text_(std::move(text)), kind_(kind) {}
  std::string Text() const override { return text_; }
  // Compares addresses, so two Kind objects with the same name are different kinds, and a null
  // kind_ matches none.
  bool HasKind(const Kind& k) const override { return kind_ == &k; }

 private:
  std::string text_;
  const Kind* kind_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause, const Kind* kind)
      : text_(std::move(text)), cause_(std::move(cause)), kind_(kind) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool HasKind(const Kind& k) const override { return kind_ == &k; }

 private:
  std::string text_;
  Error cause_;
  const Kind* kind_;
};

// HasKind stays at the base's false: a join has no kind of its own, and IsKind finds its members'
// kinds because Walk visits them.
class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string message) { return Error(std::make_shared<const TextNode>(std::move(message), nullptr)); }

Error New(const Kind& kind, std::string message) {
  return Error(std::make_shared<const TextNode>(std::move(message), &kind));
}

Error Sentinel(std::string message) { return New(std::move(message)); }

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  std::string text = std::move(context);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<const WrapNode>(std::move(text), cause, nullptr));
}

Error WrapWithText(const Error& cause, std::string text) {
  if (!cause) return Error();
  return Error(std::make_shared<const WrapNode>(std::move(text), cause, nullptr));
}

Error WrapKind(const Error& cause, const Kind& kind, std::string context) {
  if (!cause) return Error();
  // An empty context adds the kind without changing the text, so no leading ": " appears.
  std::string text = context.empty() ? cause.Message() : context + ": " + cause.Message();
  return Error(std::make_shared<const WrapNode>(std::move(text), cause, &kind));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  return Error(std::make_shared<const JoinNode>(std::move(kept)));
}

namespace detail {
bool Walk(const Error& err, bool (*visit)(const Error&, const void*), const void* arg) {
  if (!err) return false;
  // Depth-first, as a wrap chain is read: the error, then its causes in order.
  std::vector<Error> stack{err};
  while (!stack.empty()) {
    Error e = std::move(stack.back());
    stack.pop_back();
    if (visit(e, arg)) return true;
    auto children = e.Unwrap();
    // Pushed in reverse because the stack is last in, first out: for a join of a and b, b goes on
    // first, so a and all its causes are visited before b. Empty children are left out, so visit
    // can use e.node() without a null check.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (*it) stack.push_back(*it);
  }
  return false;
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // Walk skips empty errors and would never match a success target, so that case is settled here.
  if (!target) return !err;
  return detail::Walk(
      err, [](const Error& e, const void* t) { return e == *static_cast<const Error*>(t); }, &target);
}

bool IsKind(const Error& err, const Kind& kind) {
  return detail::Walk(
      err, [](const Error& e, const void* k) { return e.node()->HasKind(*static_cast<const Kind*>(k)); },
      &kind);
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control bytes without a short escape become two hex digits: 0x1f gives "\x1f" from 0x1f
        // >> 4 = 1 and 0x1f & 15 = 15. As c is unsigned, bytes from 0x80 up fail this test and
        // UTF-8 text passes through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
