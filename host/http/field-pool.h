// Memory for the fields of replies (the request parser keeps no fields of
// its own). A reply's head is a dozen small blocks, one a field, each taken
// and given back within one exchange: a few freed blocks kept per thread
// and per size serve the next head at a fraction of what the general
// allocator costs for each.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace revazov {

class FieldPool {
 public:
  static constexpr std::size_t step = 64;       // sizes are rounded up to this
  static constexpr std::size_t classes = 8;     // so blocks of up to 512 bytes are kept
  static constexpr std::size_t keptPerClass = 32;

  // Of the calling thread. A block may be given back on another thread
  // than the one it came from: it is kept there. The pool has no
  // destructor, as a thread-local one is not run safely at thread exit by
  // every toolchain (MinGW's frees the storage first): a thread that is
  // done with fields gives the kept blocks back with release().
  static FieldPool& local() {
    thread_local FieldPool pool;
    return pool;
  }

  FieldPool() = default;
  FieldPool(FieldPool const&) = delete;
  FieldPool& operator=(FieldPool const&) = delete;

  void release() noexcept {
    for (auto& list : free_) {
      while (list.head) ::operator delete(list.pop());
    }
  }

  void* take(std::size_t bytes) {
    auto const c = classOf(bytes);
    if (c >= classes) return ::operator new(bytes);
    if (free_[c].head) return free_[c].pop();
    return ::operator new((c + 1) * step);
  }

  void give(void* block, std::size_t bytes) noexcept {
    auto const c = classOf(bytes);
    if (c >= classes || free_[c].count == keptPerClass) {
      ::operator delete(block);
      return;
    }
    free_[c].push(block);
  }

  // Blocks kept for reuse, of all sizes.
  std::size_t kept() const {
    std::size_t n = 0;
    for (auto const& list : free_) n += list.count;
    return n;
  }

 private:
  static std::size_t classOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / step; }

  struct Block {
    Block* next;
  };
  struct List {
    Block* head = nullptr;
    std::size_t count = 0;
    void* pop() {
      auto* b = head;
      head = b->next;
      --count;
      return b;
    }
    void push(void* p) {
      head = new (p) Block{head};
      ++count;
    }
  };
  std::array<List, classes> free_{};
};

// The allocator Beast's fields are given; stateless, so every instance is
// interchangeable with every other.
template <class T>
struct FieldAllocator {
  using value_type = T;
  FieldAllocator() = default;
  template <class U>
  FieldAllocator(FieldAllocator<U> const&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(FieldPool::local().take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FieldPool::local().give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(FieldAllocator<U> const&) const noexcept {
    return true;
  }
};

}  // namespace revazov
