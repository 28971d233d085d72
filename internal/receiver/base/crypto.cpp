#include "internal/receiver/base/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#else
#include <openssl/evp.h>
#endif

namespace tarnwick {
namespace {

[[noreturn]] void hashFailed(const char* step, long status) {
  std::fprintf(stderr, "sha256: %s failed (status 0x%lx)\n", step, static_cast<unsigned long>(status));
  std::abort();
}

}  // namespace

#ifdef _WIN32

namespace {

struct HashCloser {
  void operator()(void* h) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(h)); }
};

// The SHA-256 provider, opened once for the life of the process; CNG handles
// may be shared between threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptOpenAlgorithmProvider", st);
    return h;
  }();
  return provider;
}

}  // namespace

std::array<unsigned char, 32> Sha256(std::string_view data) {
  BCRYPT_HASH_HANDLE raw = nullptr;
  NTSTATUS st = BCryptCreateHash(sha256Provider(), &raw, nullptr, 0, nullptr, 0, 0);
  // Takes ownership before the status check; unique_ptr skips its deleter for a null handle.
  std::unique_ptr<void, HashCloser> hash(raw);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptCreateHash", st);
  // BCryptHashData takes a 32-bit length: feed longer inputs in pieces.
  while (!data.empty()) {
    // Pieces are at most 2^30 bytes, so 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input skips the
    // loop and still gets its digest from BCryptFinishHash.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    st = BCryptHashData(raw, bytes, n, 0);
    if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptHashData", st);
    data.remove_prefix(n);
  }
  std::array<unsigned char, 32> digest{};
  st = BCryptFinishHash(raw, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(st)) hashFailed("BCryptFinishHash", st);
  return digest;
}

#else

namespace {

// SHA-256 fetched from the default provider once for the life of the
// process. Given EVP_sha256() instead, every digest fetches it again, under a
// lock of OpenSSL's that all threads share: with /admin at 64 connections on
// 15 cores, taking and releasing that lock was a fifth of the process's time.
const EVP_MD* sha256Method() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) hashFailed("EVP_MD_fetch", 0);
    return m;
  }();
  return md;
}

}  // namespace

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256Method(), nullptr) != 1 ||
      size != digest.size()) {
    hashFailed("EVP_Digest", 0);
  }
  return digest;
}

#endif

}  // namespace tarnwick
