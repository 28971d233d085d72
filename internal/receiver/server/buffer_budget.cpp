/*
 * Keeps a shared byte count under a limit with lock-free updates, and trims the heap after enough
 * large frees.
 */
#include "internal/receiver/server/buffer_budget.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::server {

bool BufferBudget::TryCharge(size_t n) {
  size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    // Comparing n with what is left avoids overflow in used + n; std::min keeps the subtraction
    // from wrapping below zero.
    if (n > limit_ - std::min(used, limit_)) return false;
  } while (!in_use_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BufferBudget::NoteFreed(size_t n) {
  if (n < kLargeBuffer) return;
  size_t total = freed_.fetch_add(n, std::memory_order_relaxed) + n;
  // One caller wins the reset and trims; the others go on.
  if (total < kTrimAfter || !freed_.compare_exchange_strong(total, 0, std::memory_order_relaxed)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarnwick::server
