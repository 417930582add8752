#include "pool.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#ifndef BIND_POOL_ENV
#error "BIND_POOL_ENV must name the module's thread-count setting"
#endif

namespace bind {
namespace {

// A positive integer setting, or 0 when absent or malformed.
int positive_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\n' || *end == '\t')) ++end;
    if (end == nullptr || *end != '\0' || n <= 0 || n > 4096) return 0;
    return static_cast<int>(n);
}

int configured_threads() {
    if (int n = positive_env(BIND_POOL_ENV)) return n;
    if (int n = positive_env("OMP_NUM_THREADS")) return n;
    int n = tbb::info::default_concurrency();  // honours the process's CPU affinity
    return n > 0 ? n : 1;
}

tbb::task_arena& arena() {
    // Function-local static: thread-safe one-time creation, never destroyed
    // before the interpreter's own teardown can reach a parallel loop.
    static tbb::task_arena* a = new tbb::task_arena(configured_threads());
    return *a;
}

}  // namespace

int pool_threads() { return arena().max_concurrency(); }

namespace detail {
void run_chunks(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (n <= grain || pool_threads() == 1) {
        body(0, n);
        return;
    }
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                          [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
    });
}
}  // namespace detail

}  // namespace bind
