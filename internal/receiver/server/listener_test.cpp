#include "internal/receiver/server/listener.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarnwick::server::IsLoopback;

TEST(ListenerTest, LoopbackAddresses) {
  struct Case {
    std::string bound;
    bool loopback;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1:8080", true},
           {"127.10.0.3:1", true},
           {"[::1]:8080", true},
           {"[::ffff:127.0.0.1]:8080", true},
           {"0.0.0.0:8080", false},
           {"[::]:8080", false},
           {"192.168.1.10:8080", false},
           {"[::ffff:10.0.0.1]:8080", false},
           {"[fe80::1]:8080", false},
           {"localhost:8080", false},  // never a name: OpenListener returns numbers
           {":8080", false},
       }) {
    EXPECT_EQ(IsLoopback(c.bound), c.loopback) << c.bound;
  }
}

}  // namespace
