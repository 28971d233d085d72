#pragma once

// The first call of a function of a library loaded only when it is used: the
// stubs of cmake/lazy_stubs.cmake call tarnwick_lazy_bind, which loads the
// library and finds the function.

#include <atomic>

namespace tarnwick::linkage {

// A stub's slot: the address of its function, zero until its first call,
// followed by the function's name.
struct LazySlot {
  std::atomic<void*> target;

  const char* name() const { return reinterpret_cast<const char*>(this) + sizeof(target); }
};
static_assert(sizeof(std::atomic<void*>) == 8 && std::atomic<void*>::is_always_lock_free,
              "the stubs read the slot as one machine word");

}  // namespace tarnwick::linkage

// Loads the library soname (a library already loaded only counts one
// reference more) and returns the address of the slot's function, kept in the
// slot for every later call. Two threads that make a function's first call at
// once both look it up and store the same address. A missing library or
// function ends the process with its name and the exit status 127, the
// loader's: for a library at the first call of any of its functions, for a
// function at its own first call.
extern "C" void* tarnwick_lazy_bind(const char* soname, tarnwick::linkage::LazySlot* slot);
