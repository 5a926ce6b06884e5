// Error values: a message with an optional wrapped cause, in the style of
// "listen \"x\": connection refused". Callers test what went wrong through the
// wrap chain, never by comparing texts:
//
//   static const base::Kind kBusy{"busy"};
//   base::Error err = base::Wrap(base::New(kBusy, "port taken"), "listen");
//   if (base::IsKind(err, kBusy)) ...        // found through any wrapping
//   if (auto* t = base::As<MyError>(err)) ... // typed error with fields
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace base {

// A kind of failure, recognised by the address of its one instance. Define
// kinds as namespace-scope constants; an error may carry several kinds.
struct Kind {
  const char* name;
};

class Error;

// The node behind an Error. Typed errors derive from it and add fields;
// As<T>() finds them anywhere in the chain.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's whole text, including that of its causes.
  virtual std::string Text() const = 0;
  // The errors this one wraps (one for a wrap, several for a join).
  virtual std::vector<Error> Unwrap() const;
  // True when this node, by itself, is of kind k.
  virtual bool HasKind(const Kind& k) const { return false; }
};

// A nullable handle to an error: a default-constructed Error means success.
// Copies share the node, so identity (Is) survives copying.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The text of the error; empty for success.
  std::string Message() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  std::vector<Error> Unwrap() const;
  // Drops the error on purpose.
  void Ignore() const {}

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with the given text, optionally of a kind.
Error New(std::string message);
Error New(const Kind& kind, std::string message);

// fmt-style formatting of a new error's text: Errorf("bad port {}", p).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause with a context: the text becomes "context: cause". A success
// cause gives success, so `return Wrap(DoIt(), "do it");` is safe.
Error Wrap(const Error& cause, std::string context);
// As Wrap, with a formatted context.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
// Wraps cause under a whole text of the caller's choosing (for messages where
// the cause's text sits elsewhere than at the end, or is left out).
Error WrapWithText(const Error& cause, std::string text);
// Wraps cause and marks the result with kind, keeping the cause's kinds.
Error WrapKind(const Error& cause, const Kind& kind, std::string context);

// Joins several errors into one whose text is their texts on separate lines.
// Success members are dropped; no members left gives success.
Error Join(std::vector<Error> errs);

// A sentinel error: one value compared by identity with Is(). Keep it in a
// function-local static that is never destroyed,
//   static const Error& e = *new Error(Sentinel("..."));
// because detached tasks may still copy it while the process exits.
Error Sentinel(std::string message);

// True when target (by identity) is err or anywhere in its chain.
bool Is(const Error& err, const Error& target);
// True when any error in the chain is of the kind.
bool IsKind(const Error& err, const Kind& kind);

// The first node in the chain of type T, or nullptr. The pointer lives as
// long as err does, so a temporary is refused: keep the Error in a variable.
template <typename T>
const T* As(const Error& err);
template <typename T>
const T* As(const Error&& err) = delete;

// Makes an Error of typed node T built from args.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Texts shared by many messages: %q of the formats ("quoted" with escapes).
std::string Quote(std::string_view s);

namespace detail {
bool Walk(const Error& err, bool (*visit)(const Error&, const void*), const void* arg);
}

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  struct Probe {
    const T** out;
  } probe{&found};
  detail::Walk(
      err,
      [](const Error& e, const void* arg) {
        auto* p = static_cast<const Probe*>(arg);
        if (auto* t = dynamic_cast<const T*>(e.node())) {
          *p->out = t;
          return true;
        }
        return false;
      },
      &probe);
  return found;
}

}  // namespace base

// Lets an Error be passed to fmt directly: Errorf("dial: {}", err).
template <>
struct fmt::formatter<base::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const base::Error& e, FormatContext& ctx) const {
    std::string m = e.Message();
    return std::copy(m.begin(), m.end(), ctx.out());
  }
};
