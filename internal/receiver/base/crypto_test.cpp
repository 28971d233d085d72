/*
 * Checks Sha256 by turning its 32 raw bytes into lower-case hex and comparing that with fixed
 * strings. One test runs a table of inputs, the other hashes a view that ends inside a larger
 * buffer.
 */
#include "internal/receiver/base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0xba becomes "ba".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    // A std::string carries its own length, so an input can contain NUL bytes.
    std::string in;
    std::string want;
  };
  // FIPS 180-2 examples, plus inputs that show every byte counts: an embedded
  // NUL, high bytes, and a message longer than one 64-byte block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"\xc3\xa9\xff", "e6c36aed9f5fabb910f32716a3a202453f387faea316fa8502f205a3e1bb71bd"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Names the failing input; the cut to 60 bytes keeps the million-byte case out of the output.
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(hex(Sha256(c.in)), c.want);
  }
}

TEST(Sha256Test, PrefixOfLargerBufferHashesOnlyTheView) {
  const std::string buffer = "abcdef";
  // The byte after the view is 'd', not NUL, so reading past its length would change the digest.
  EXPECT_EQ(hex(Sha256(std::string_view(buffer).substr(0, 3))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tarnwick
