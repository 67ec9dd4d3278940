#pragma once

#include <atomic>
#include <forward_list>
#include <memory>
#include <utility>

namespace avcore {

// A hand-over to the GL thread that never blocks: any thread pushes, one thread takes everything.
template <typename T>
class AtomicStack {
 public:
  ~AtomicStack() { TakeAll(); }

  void Push(T value) {
    auto* node = new Node{std::move(value), top_.load()};
    while (!top_.compare_exchange_weak(node->below, node)) {
    }
  }

  // Oldest first.
  std::forward_list<T> TakeAll() {
    std::forward_list<T> values;
    for (std::unique_ptr<Node> node(top_.exchange(nullptr)); node; node.reset(node->below)) {
      values.push_front(std::move(node->value));
    }
    return values;
  }

 private:
  struct Node {
    T value;
    Node* below;
  };

  std::atomic<Node*> top_ = nullptr;
};

}  // namespace avcore
