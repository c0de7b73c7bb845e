#pragma once
// The pool for blocking work (host-name look-ups, building the TLS context),
// so that the network threads never wait on it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace lm {

boost::asio::thread_pool& blocking_pool();

// co_await run_blocking([]{ return slow(); }) runs the call on the pool.
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<decltype(fn())> {
  using T = decltype(fn());
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<T> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace lm
