#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::server {

// Runs f() on a thread of pool and resumes the awaiting coroutine on its own
// executor with what f returns, or with the exception it throws. The result
// goes straight back to the coroutine's executor. A co_spawn of a coroutine
// that never suspends would first queue the finished coroutine on pool once
// more, behind every job waiting there: under load the webhook's answers
// waited as long again as their events had waited for a worker (about
// 0.4 ms of 1.8 at 64 connections on MariaDB).
//
// f must be movable and its result default-constructible (or void). It runs
// while the coroutine is suspended, so it may refer to the coroutine's locals.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> CallOn(boost::asio::any_io_executor pool, F f) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    co_await CallOn(std::move(pool), [f = std::move(f)]() mutable {
      f();
      return std::monostate{};
    });
  } else {
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        [&pool, &home](auto handler, F f) {
          asio::post(pool, [handler = std::move(handler), f = std::move(f), work = asio::make_work_guard(home)]() mutable {
            std::exception_ptr e;
            T value{};
            try {
              value = f();
            } catch (...) {
              e = std::current_exception();
            }
            auto to = work.get_executor();
            asio::post(to, [handler = std::move(handler), e, value = std::move(value)]() mutable {
              std::move(handler)(e, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

}  // namespace tarnwick::server
