#pragma once

#include <array>
#include <string_view>

namespace tarnwick {

// The SHA-256 digest of the bytes of data (OpenSSL on Linux, the CNG/BCrypt
// provider on Windows). Thread-safe. The system's hash provider does not fail
// in practice; if it ever does, the process ends with a message on standard
// error rather than return a digest that could make different secrets equal.
std::array<unsigned char, 32> Sha256(std::string_view data);

}  // namespace tarnwick
