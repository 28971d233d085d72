#pragma once

#include "internal/receiver/base/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnwick::server {

// Opens, binds and listens on acceptor at addr ("host:port"; an empty host is
// every local address, IPv6 with IPv4 mapped where the system has it) and
// returns the address actually bound ("127.0.0.1:8080", "[::]:8080").
// Address errors read "lookup <host>: <cause>", socket set-up errors
// "socket: ", "bind: " or "listen: " and the cause.
Result<std::string> OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& addr);

// Whether a bound address as OpenListener returns it is reachable from this
// machine only (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6).
bool IsLoopback(const std::string& bound);

}  // namespace tarnwick::server
