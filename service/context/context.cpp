/*
 * Builds contexts as chains of immutable nodes, each pointing at its parent, with a null node
 * standing for the background context. Every derived node copies the parent's effective deadline,
 * so Deadline reads a single node. Cancellation and values are found by walking the chain toward
 * the root.
 */
#include "service/context/context.h"

namespace dravik::service {

const Error& ErrDeadlineExceeded() {
  static const Error e = errors::Plain("context deadline exceeded");
  return e;
}

const Error& ErrCanceled() {
  static const Error e = errors::Plain("context canceled");
  return e;
}

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // the effective (earliest) deadline
  std::shared_ptr<std::atomic<bool>> canceled;
  std::optional<Key> key;
  std::any value;
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  const auto inherited = Deadline();
  // Keeps the earlier deadline: a parent ending at 10s and a request for 20s give 10s, so a child
  // never outlives its parent.
  n->deadline = inherited && *inherited < deadline ? *inherited : deadline;
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = Deadline();
  n->canceled = std::make_shared<std::atomic<bool>>(false);
  auto flag = n->canceled;
  // The action captures only the shared flag, so it may run after every context is gone, and
  // running it twice is harmless.
  return {Context(std::move(n)), [flag] { flag->store(true, std::memory_order_release); }};
}

Context Context::WithValue(Key key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = Deadline();
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

// Cancellation is checked before the deadline, so a canceled context whose deadline has also
// passed reports ErrCanceled.
std::optional<Error> Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->canceled && n->canceled->load(std::memory_order_acquire)) return ErrCanceled();
  if (const auto d = Deadline(); d && Clock::now() >= *d) return ErrDeadlineExceeded();
  return std::nullopt;
}

const std::any* Context::Value(const Key& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key && *n->key == key) return &n->value;
  return nullptr;
}

}  // namespace dravik::service
