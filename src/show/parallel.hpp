#pragma once
// Data-parallel loops on oneTBB's pool. The oneTBB library is not built for ThreadSanitizer, so
// it cannot see how the pool hands work between threads and reports the pool's own bookkeeping;
// in a ThreadSanitizer build the same bodies therefore run on plain threads, which it does see,
// so that the bodies' own sharing is still checked.
#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#else
#include <tbb/parallel_for.h>
#endif

namespace nusk_ws_server::parallel {

// Calls body(i) for every i in [0, n), in parallel; returns once every call has returned.
template <class Body>
void for_each_index(size_t n, const Body& body) {
#if defined(__SANITIZE_THREAD__)
  const size_t workers = std::min<size_t>(n, std::max(2u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    });
  for (auto& t : threads) t.join();
#else
  tbb::parallel_for(size_t{0}, n, body);
#endif
}

}  // namespace nusk_ws_server::parallel
