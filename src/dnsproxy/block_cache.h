#pragma once

// Memory blocks kept for reuse by the one thread of a running proxy: the objects every query
// needs for a moment (its writer, request, exchange and deadline entry) come back in the same few
// sizes, so a free list per size class serves them in a handful of instructions, where the
// general allocator's small caches overflow with a batch of queries in flight.

#include <array>
#include <cstddef>
#include <new>
#include <vector>

namespace zorlin::dnsproxy {

class BlockCache {
public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (auto& list : free_) {
      for (void* p : list) ::operator delete(p);
    }
  }

  void* Take(std::size_t size) {
    const std::size_t c = ClassOf(size);
    if (c >= kClasses) return ::operator new(size);
    auto& list = free_[c];
    if (list.empty()) return ::operator new((c + 1) * kGrain);
    void* p = list.back();
    list.pop_back();
    return p;
  }

  void Give(void* p, std::size_t size) {
    const std::size_t c = ClassOf(size);
    if (c >= kClasses || free_[c].size() >= kKeptPerClass) {
      ::operator delete(p);
      return;
    }
    free_[c].push_back(p);
  }

private:
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kClasses = 16;  // blocks up to 1 KiB
  // As many as the bound on exchanges in flight needs, and some.
  static constexpr std::size_t kKeptPerClass = 1024;
  static std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

  std::array<std::vector<void*>, kClasses> free_;
};

// An allocator over a BlockCache, for allocate_shared and the containers of the proxy's thread.
template <class T>
class CachedAllocator {
public:
  using value_type = T;
  explicit CachedAllocator(BlockCache& cache) : cache_(&cache) {}
  template <class U>
  CachedAllocator(const CachedAllocator<U>& o) : cache_(o.cache_) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(cache_->Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { cache_->Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const CachedAllocator<U>& o) const {
    return cache_ == o.cache_;
  }

private:
  template <class U>
  friend class CachedAllocator;
  BlockCache* cache_;
};

}  // namespace zorlin::dnsproxy
