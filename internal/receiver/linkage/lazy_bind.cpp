// A receiver on SQLite without TLS never calls libssl, libcrypto or
// libmariadb, and so need not pay the memory the loader spends on each of
// them: their symbol and relocation tables, read whole at load, about 2 MB of
// the 9.5 MB an idle receiver took. They are loaded at the first call of one
// of their functions instead.

#include "internal/receiver/linkage/lazy_bind.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The exit status the loader ends a program with when a library is missing.
constexpr int kLoaderFailed = 127;

}  // namespace

extern "C" void* tarnwick_lazy_bind(const char* soname, tarnwick::linkage::LazySlot* slot) {
  if (dlopen(soname, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, soname, dlerror());
    _exit(kLoaderFailed);
  }
  // Looked up in the global scope, not in the library alone, so that a
  // preloaded library stands in for its functions as with ordinary linking.
  void* target = dlsym(RTLD_DEFAULT, slot->name());
  if (target == nullptr) {
    std::fprintf(stderr, "%s: %s has no function %s\n", program_invocation_short_name, soname, slot->name());
    _exit(kLoaderFailed);
  }
  slot->target.store(target, std::memory_order_release);
  return target;
}
