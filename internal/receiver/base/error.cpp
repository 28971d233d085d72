/*
 * Throws an Error's message as std::runtime_error, dropping kind and code.
 */
#include "internal/receiver/base/error.hpp"

#include <stdexcept>

namespace tarnwick {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace tarnwick
