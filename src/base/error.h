// Errors as values. An Error carries its full text and, optionally, the error
// it wraps, so callers can ask whether a known sentinel sits anywhere in the
// chain. Nothing in this codebase throws across its own interfaces: fallible
// functions return Result<T> (std::expected<T, Error>).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavro {

// ErrorKind is a sentinel error, compared by address. Declare one as
// `inline constexpr ErrorKind kFoo{"pkg: foo"};` in the header of the layer
// that produces it.
struct ErrorKind {
  const char* text;
};

// End of stream with no bytes read, and end of stream in the middle of a
// unit; readers across the codebase report these two.
inline constexpr ErrorKind kEOF{"EOF"};
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};

class Error {
 public:
  // An empty Error means "no error"; it is what a default Error holds.
  Error() = default;

  // From returns the sentinel itself as an error; Is(kind) holds for it.
  static Error From(const ErrorKind& kind);
  // Msg returns a plain error with the given text and no cause.
  static Error Msg(std::string text);
  // Errno returns "<context>: <strerror(errnum)>", the usual way an OS error
  // becomes a value at the boundary.
  static Error Errno(std::string_view context, int errnum);
  // Wrapped returns an error whose whole text is `text` and whose cause is
  // `cause`; use it when the context stands around the cause's text
  // ("route add server: <cause> (<output>)").
  static Error Wrapped(std::string text, Error cause);

  // Wrap returns "<context>: <text of this error>" with this error kept as
  // the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // Is reports whether this error or any error in its cause chain is `kind`.
  bool Is(const ErrorKind& kind) const;
  // Kind returns the sentinel this error itself is, or nullptr.
  const ErrorKind* Kind() const;
  // Cause returns the wrapped error, or an empty Error.
  Error Cause() const;

  bool empty() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // text returns the full text; empty for an empty Error.
  const std::string& text() const;

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Fail turns an error into the failure value of any Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return Fail(Error::From(kind)); }
inline std::unexpected<Error> FailMsg(std::string text) { return Fail(Error::Msg(std::move(text))); }

}  // namespace tavro
