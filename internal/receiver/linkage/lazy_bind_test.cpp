#include "internal/receiver/linkage/lazy_bind.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

// The probe library's functions, reached through its stubs: the test program
// does not link the library itself.
extern "C" {
double lazy_probe_mix(int a, double b, long c, double d, const char* e, double f, int g, double h, long i, double j,
                      double k, long l, double m, double n, long o, double p);
double lazy_probe_sum(int count, ...);
long lazy_probe_add(long a, long b);
int lazy_probe_vector_count(int count, ...);
}

namespace {

constexpr const char* kProbe = "libtarnwick_lazy_probe.so.1";

bool probeLoaded() {
  void* handle = dlopen(kProbe, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST(LazyBindTest, TheLibraryComesAtTheFirstCallWithEveryArgumentInPlace) {
  ASSERT_FALSE(probeLoaded());
  // 1 + 2·2 + 3·3 + 4·4 + 5·5 ("abcde") + 6·6 + ... + 16·16
  double want = 0;
  for (int w = 1; w <= 16; ++w) want += w * w;
  EXPECT_EQ(lazy_probe_mix(1, 2, 3, 4, "abcde", 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), want);
  EXPECT_TRUE(probeLoaded());
  // Later calls go straight to the function, with the same result.
  EXPECT_EQ(lazy_probe_mix(1, 2, 3, 4, "abcde", 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), want);
  EXPECT_EQ(lazy_probe_sum(10, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 55.0);
  EXPECT_EQ(lazy_probe_vector_count(3, 1.0, 2.0, 3.0), 3);
  EXPECT_EQ(lazy_probe_sum(0), 0.0);
}

TEST(LazyBindTest, ThreadsThatMakeTheFirstCallAtOnceAllReachTheFunction) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<long> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = lazy_probe_add(t, 1000);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], t + 1000) << t;
}

TEST(LazyBindDeathTest, AMissingLibraryOrFunctionEndsTheProcessWithItsName) {
  struct {
    tarnwick::linkage::LazySlot slot{};
    char name[32] = "lazy_probe_absent";
  } absent;
  EXPECT_EXIT(tarnwick_lazy_bind("libtarnwick_absent.so.7", &absent.slot), testing::ExitedWithCode(127),
              "cannot load libtarnwick_absent\\.so\\.7");
  EXPECT_EXIT(tarnwick_lazy_bind(kProbe, &absent.slot), testing::ExitedWithCode(127),
              "libtarnwick_lazy_probe\\.so\\.1 has no function lazy_probe_absent");
}

}  // namespace
