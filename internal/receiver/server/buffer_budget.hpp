#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tarnwick::server {

// The bytes that all connections together may hold in read buffers beyond a
// small allowance each: what bounds the memory of many unfinished header
// blocks. Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes from the budget; false, taking nothing, when fewer are left.
  bool TryCharge(size_t n);
  // Gives back n bytes taken earlier.
  void Release(size_t n) { in_use_.fetch_sub(n, std::memory_order_relaxed); }
  size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

  // Records that a read buffer of n bytes was freed; once large buffers freed
  // since the last time add up to kTrimAfter, the memory the allocator keeps
  // is handed back to the system (with glibc; elsewhere nothing happens).
  void NoteFreed(size_t n);

  // Buffers of at least this size count toward handing memory back.
  static constexpr size_t kLargeBuffer = 256 * 1024;
  static constexpr size_t kTrimAfter = size_t(16) << 20;

 private:
  const size_t limit_;
  std::atomic<size_t> in_use_{0};
  std::atomic<size_t> freed_{0};
};

}  // namespace tarnwick::server
