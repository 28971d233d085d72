/*
 * Turns a "host:port" text into a listening TCP acceptor, and tells from the text of a bound
 * address whether it is loopback. Opening runs in a fixed order: split and resolve the address,
 * open the socket, set its options, bind, listen, then read back the real endpoint. The first step
 * that fails ends the run with an Error whose prefix tells the stage. The text returned on success
 * can be split again by the same helper, which is how the loopback check reads it.
 */
#include "internal/receiver/server/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <optional>
#include <utility>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The host ("[...]" unwrapped) and port of "host:port"; none without a colon.
std::optional<std::pair<std::string, std::string>> splitAddr(const std::string& addr) {
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "::1" and "8080".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::move(host), addr.substr(colon + 1)};
}

// The endpoint to listen on for addr.
Result<tcp::endpoint> resolve(const asio::any_io_executor& executor, const std::string& addr) {
  auto split = splitAddr(addr);
  if (!split) return Error(ErrorKind::kInvalidArgument, "address " + addr + ": missing port in address");
  const auto& [host, port] = *split;

  error_code ec;
  tcp::resolver resolver(executor);
  if (host.empty()) {
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    // Reached when "::" cannot be resolved; this call overwrites ec, so the check below sees only
    // the IPv4 outcome.
    if (ec) results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec) return Error(ErrorKind::kIo, "lookup " + addr + ": " + ec.message(), ec.value());
    return results.begin()->endpoint();
  }
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return Error(ErrorKind::kIo, "lookup " + host + ": " + ec.message(), ec.value());
  return results.begin()->endpoint();
}

}  // namespace

Result<std::string> OpenListener(tcp::acceptor& acceptor, const std::string& addr) {
  auto ep = resolve(acceptor.get_executor(), addr);
  if (!ep) return ep.error();
  error_code ec;
  acceptor.open(ep->protocol(), ec);
  // Must come before bind. It lets a socket on [::] take IPv4 clients too; a specific IPv6 address
  // keeps the system's setting.
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second program take a port that is in use.
  if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (ec) return Error(ErrorKind::kIo, "socket: " + ec.message(), ec.value());
  acceptor.bind(*ep, ec);
  if (ec) return Error(ErrorKind::kIo, "bind: " + ec.message(), ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ErrorKind::kIo, "listen: " + ec.message(), ec.value());
  // Asked of the socket rather than copied from ep, so that port 0 yields the port the system
  // picked.
  auto local = acceptor.local_endpoint();
  std::string a = local.address().to_string();
  if (local.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(local.port());
}

bool IsLoopback(const std::string& bound) {
  auto split = splitAddr(bound);
  if (!split) return false;
  error_code ec;
  // Parses numeric addresses only and looks up no names, so "localhost" and an empty host end as
  // false.
  auto a = asio::ip::make_address(split->first, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace tarnwick::server
