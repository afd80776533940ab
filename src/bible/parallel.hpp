#pragma once
// Splitting one Bible's reading or writing over a few threads. Threads are started for one import
// and joined before it returns: there is no pool and nothing shared between imports.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace vesperon::bible {

// How many parts `work` units are cut into: one per `per_part` units, at most `most` and never more
// than the machine has cores.
inline std::size_t part_count(std::size_t work, std::size_t per_part, std::size_t most) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({most, cores, work / per_part}));
}

// Runs `part(i)` for i = 1 .. count - 1 on threads of their own, while the caller does part 0 itself;
// a part whose thread cannot be started runs on the caller at once. `part` must not throw. Every
// thread is joined by join() or, at the latest, on destruction (so an exception of the caller cannot
// leave one running).
class Parts {
 public:
  Parts(std::size_t count, const std::function<void(std::size_t)>& part) {
    threads_.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
      try {
        threads_.emplace_back(part, i);
      } catch (const std::system_error&) {
        part(i);
      }
    }
  }
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() { join(); }

  void join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace vesperon::bible
