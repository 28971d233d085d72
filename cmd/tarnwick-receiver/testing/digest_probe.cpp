// Preloaded into the service by the security tests: appends the length of
// every EVP_Digest input, one decimal line per call, to the file named by
// TARNWICK_DIGEST_LOG, then computes the digest as usual.

#include <openssl/evp.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                          ENGINE* impl) {
  using Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  static const Digest real = reinterpret_cast<Digest>(dlsym(RTLD_NEXT, "EVP_Digest"));
  if (const char* path = std::getenv("TARNWICK_DIGEST_LOG")) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char line[32];
      int n = std::snprintf(line, sizeof line, "%zu\n", count);
      if (write(fd, line, static_cast<size_t>(n)) < 0) {
        // Nothing to do: the test then misses a line and fails.
      }
      close(fd);
    }
  }
  return real(data, count, md, size, type, impl);
}
