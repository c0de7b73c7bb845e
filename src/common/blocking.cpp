/*
 * Holds one process-wide pool of eight threads, created on first use.
 */
#include "common/blocking.hpp"

namespace lm {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace lm
