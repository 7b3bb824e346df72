#pragma once
// The room a flat buffer takes once more bytes are prepared in it, so that what a remote client's
// bytes will hold is charged to the memory budget before the memory is taken.
#include <algorithm>
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

namespace nusk_ws_server::http {

// The capacity `b` has once `n` more bytes are prepared in it (a flat buffer keeps its room when it
// can, else grows to twice its content or to what is asked, whichever is more).
inline std::size_t capacity_after_prepare(const boost::beast::flat_buffer& b, std::size_t n) {
  const std::size_t len = b.size();
  if (n <= b.capacity() - len) return b.capacity();
  return std::min(b.max_size(), std::max(2 * len, len + n));
}

}  // namespace nusk_ws_server::http
