// Splitting large, independent work over the machine's cores.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace qx {

// Calls fn(begin, end) on consecutive ranges covering 0..count, on up to one thread per core,
// with at least `minPerThread` items per range. Small counts run on the calling thread. The first
// exception thrown by any range is rethrown after all ranges have ended.
template <typename Fn>
void ParallelFor(int64_t count, int64_t minPerThread, Fn&& fn) {
  if (count <= 0) return;
  int64_t threads = std::min<int64_t>(std::max(1u, std::thread::hardware_concurrency()), 16);
  threads = std::max<int64_t>(1, std::min(threads, count / std::max<int64_t>(1, minPerThread)));
  if (threads == 1) {
    fn(int64_t(0), count);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
  const int64_t step = (count + threads - 1) / threads;
  for (int64_t t = 0; t < threads; ++t) {
    const int64_t b = t * step, e = std::min(count, b + step);
    if (b >= e) break;
    pool.emplace_back([&, t, b, e] {
      try {
        fn(b, e);
      } catch (...) {
        errors[static_cast<size_t>(t)] = std::current_exception();
      }
    });
  }
  for (auto& th : pool) th.join();
  for (auto& err : errors)
    if (err) std::rethrow_exception(err);
}

}  // namespace qx
