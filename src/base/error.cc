/*
 * Builds Error values from immutable nodes held by shared_ptr. Each factory makes one node, while
 * Wrap and Wrapped put a new node in front of an existing chain. Is walks the cause links and
 * compares sentinel addresses. An empty Error has no node, so its accessors return nullptr, an
 * empty Error or kEmptyText.
 */
#include "base/error.h"

#include <system_error>

namespace tavro {

namespace {
// This gives text() a string to return by reference when there is no node.
const std::string kEmptyText;
}

Error Error::From(const ErrorKind& kind) {
  return Error(std::make_shared<const Node>(Node{kind.text, &kind, nullptr}));
}

Error Error::Msg(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::Errno(std::string_view context, int errnum) {
  std::string full(context);
  full += ": ";
  full += std::generic_category().message(errnum);
  return Msg(std::move(full));
}

Error Error::Wrapped(std::string text, Error cause) {
  // Moving from the by-value cause shares its node, so the chain below is not copied.
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(cause.node_)}));
}

Error Error::Wrap(std::string_view context) const {
  std::string full(context);
  full += ": ";
  full += text();
  return Wrapped(std::move(full), *this);
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Kinds are compared by address, so two kinds with equal text still differ.
    if (n->kind == &kind) return true;
  }
  return false;
}

const ErrorKind* Error::Kind() const { return node_ ? node_->kind : nullptr; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

const std::string& Error::text() const { return node_ ? node_->text : kEmptyText; }

}  // namespace tavro
