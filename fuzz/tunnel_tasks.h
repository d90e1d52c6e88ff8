// The one thread the tunnel fuzz targets run the tunnel's tasks on, made
// once per process.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace zelpor::fuzz {

inline boost::asio::thread_pool& tunnel_tasks() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace zelpor::fuzz
