#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

// The closed set of failure kinds. The HTTP layer maps them to statuses in one
// place; everything below it only passes them on.
enum class ErrorKind {
  kInvalidArgument,   // malformed input: a bad DSN, a bad parameter, bad JSON
  kCancelled,         // the caller's context was cancelled
  kDeadlineExceeded,  // the caller's context ran past its deadline
  kUnavailable,       // a peer could not be reached (database server down)
  kDatabase,          // the database engine refused or failed a statement
  kIo,                // a system call failed (directories, sockets)
  kInternal,          // anything else
};

// An error value: a kind, a message that already carries the messages of its
// causes ("init sqlite schema: disk I/O error"), and the native code of the
// innermost cause (errno, SQLite result code, MySQL error number), 0 if none.
class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, int code = 0)
      : kind_(kind), message_(std::move(message)), code_(code) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  ErrorKind kind_ = ErrorKind::kInternal;
  std::string message_;
  int code_ = 0;
};

// Puts a short lower-case context phrase in front of a cause, keeping its kind
// and native code: Wrap(e, "open sqlite x.db") -> "open sqlite x.db: <cause>".
inline Error Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(cause.kind(), std::move(msg), cause.code());
}

// Called by boost::system::result::value() on an error; never used on the
// service's own paths, which test results explicitly.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// A value or an Error. Must be used: dropping one silently loses a failure.
template <class T = void>
class [[nodiscard]] Result : public boost::system::result<T, Error> {
 public:
  using boost::system::result<T, Error>::result;
};

}  // namespace tarnwick
