// Exercises the data-parallel pool directly: coverage of every index, exception propagation,
// nested use, dedicated pools, and use of the shared pool in a forked child. Prints "ok" and
// exits 0 when every check passes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/common/thread_pool.hpp"

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "check failed line %d: %s\n", __LINE__, #cond); \
      std::exit(1);                                                        \
    }                                                                      \
  } while (0)

static void covers_every_index_once(lumora::ThreadPool& pool, std::size_t n, std::size_t grain) {
  std::vector<std::atomic<int>> hits(n);
  pool.parallel_for(
      n,
      [&](std::size_t b, std::size_t e) {
        CHECK(e - b <= grain);
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      },
      grain);
  for (auto& h : hits) CHECK(h.load() == 1);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "size") {
    std::printf("%zu\n", lumora::shared_pool().size());
    return 0;
  }
  lumora::ThreadPool& shared = lumora::shared_pool();
  CHECK(&shared == &lumora::shared_pool());
  for (std::size_t n : {0u, 1u, 7u, 1000u, 100000u})
    for (std::size_t grain : {1u, 3u, 64u, 100000u}) covers_every_index_once(shared, n, grain);

  // The first exception of a worker reaches the caller, and the pool stays usable.
  bool caught = false;
  try {
    shared.parallel_for(
        10000,
        [](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            if (i == 4321) throw std::runtime_error("boom");
        },
        10);
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "boom";
  }
  CHECK(caught);
  covers_every_index_once(shared, 5000, 7);

  // Nested use from inside a worker runs inline instead of deadlocking.
  std::atomic<long> total{0};
  shared.parallel_for(8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      shared.for_each_index(10, [&](std::size_t j) { total += static_cast<long>(i * 10 + j); });
  });
  CHECK(total.load() == 79 * 80 / 2);

  // A dedicated pool uses exactly its own threads.
  {
    lumora::ThreadPool five(5);
    CHECK(five.size() == 5);
    std::mutex m;
    std::set<std::thread::id> ids;
    five.for_each_index(2000, [&](std::size_t) {
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    });
    CHECK(ids.size() >= 1 && ids.size() <= 5);
    CHECK(ids.count(std::this_thread::get_id()) == 0);
  }

  // A forked child starts without the parent's threads and builds its own pool.
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    alarm(20);  // a hang in the child fails the check instead of blocking the test run
    lumora::ThreadPool& child_pool = lumora::shared_pool();
    std::atomic<long> sum{0};
    child_pool.for_each_index(1000, [&](std::size_t i) { sum += static_cast<long>(i); });
    _exit(sum.load() == 999 * 1000 / 2 ? 0 : 3);
  }
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  covers_every_index_once(shared, 1000, 1);  // the parent's pool still works

  std::printf("ok\n");
  return 0;
}
