// The module's worker pool: one oneTBB arena per module, created on first use.
//
// Tasks fill pre-sized results by index and never touch Python objects. Every
// index runs even when some fault; the fault of the lowest index is rethrown
// on the calling thread, so errors do not depend on the worker count.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace bind {

// Number of workers of this module's pool.
int pool_threads();

namespace detail {
// Runs body(begin, end) over chunks of [0, n) inside the module's arena.
void run_chunks(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);
}

// Collects the fault of the lowest failing index.
class FirstFault {
public:
    void record(size_t index, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || index < index_) {
            index_ = index;
            error_ = std::move(e);
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    size_t index_ = 0;
    std::exception_ptr error_;
};

// Calls body(i) for every i in [0, n) on the pool.
template <class F>
void parallel_for(size_t n, F&& body, size_t grain = 1) {
    if (n == 0) return;
    FirstFault fault;
    detail::run_chunks(n, grain, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            try {
                body(i);
            } catch (...) {
                fault.record(i, std::current_exception());
            }
        }
    });
    fault.rethrow();
}

// Fills a vector of n results by index: out[i] = body(i).
template <class T, class F>
std::vector<T> parallel_map(size_t n, F&& body, size_t grain = 1) {
    std::vector<T> out(n);
    parallel_for(n, [&](size_t i) { out[i] = body(i); }, grain);
    return out;
}

}  // namespace bind
