// The data-parallel pool shared by the terrain loader, the heightmap and the vein
// simulator, on oneTBB.
//
// Work is cut into blocks of a fixed size chosen by the caller, never by the number of
// threads, and per-block results are joined left to right in input order; so the
// thread count can change how long a run takes but never what it returns. The calling
// thread waits for the whole run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace stationeers::parallel {

// Raised by a task so that no further task of the run begins.
class StopFlag {
public:
    void stop() { stop_.store(true, std::memory_order_release); }
    bool stopped() const { return stop_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> stop_{false};
};

// Shared by the tasks of one run: the stop flag and the first error.
//
// The slot is claimed with a strong compare-exchange rather than a mutex's try_lock:
// try_lock may fail spuriously, and a lone failing task would then drop the only error
// and the run would look like a success.
template <class E>
class FirstError : public StopFlag {
public:
    FirstError() = default;
    FirstError(const FirstError&) = delete;
    FirstError& operator=(const FirstError&) = delete;

    // Records the error when no other task has, and in every case raises the stop flag.
    void fail(E error) {
        std::uint8_t expected = kEmpty;
        if (state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
            error_.emplace(std::move(error));
            state_.store(kSet, std::memory_order_release);
        }
        stop();
    }

    // The recorded error; to be called once the run is over.
    std::optional<E> take() {
        if (state_.load(std::memory_order_acquire) != kSet) return std::nullopt;
        return std::move(error_);
    }

private:
    static constexpr std::uint8_t kEmpty = 0, kClaimed = 1, kSet = 2;
    std::atomic<std::uint8_t> state_{kEmpty};
    std::optional<E> error_;
};

// Number of blocks of `block_size` items that cover n items.
inline std::size_t block_count(std::size_t n, std::size_t block_size) {
    return block_size == 0 ? 0 : n / block_size + (n % block_size != 0);
}

// Splits [0, n) into blocks of `block_size` items (the last may be shorter), folds each
// block into a fresh Acc with fold(begin, end, acc) on the pool, and joins the results
// in block order with join(left, std::move(right)). When `stop` is given, a block that
// has not begun once the flag is up is left as a fresh Acc; a fold that wants to stop
// within its block checks the flag itself.
template <class Acc, class Fold, class Join>
Acc map_join(std::size_t n, std::size_t block_size, Fold&& fold, Join&& join, const StopFlag* stop = nullptr) {
    block_size = std::max<std::size_t>(block_size, 1);
    const std::size_t blocks = block_count(n, block_size);
    std::vector<Acc> parts(blocks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t b = r.begin(); b != r.end(); ++b) {
                              if (stop != nullptr && stop->stopped()) return;
                              const std::size_t begin = b * block_size;
                              fold(begin, std::min(n, begin + block_size), parts[b]);
                          }
                      },
                      tbb::simple_partitioner{});
    Acc out{};
    for (Acc& part : parts) join(out, std::move(part));
    return out;
}

// Calls fn(i) for every i in [0, n), one item per task, skipping items not yet begun
// once the flag is up.
template <class Fn>
void for_each_index(std::size_t n, const StopFlag& stop, Fn&& fn) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              if (stop.stopped()) return;
                              fn(i);
                          }
                      },
                      tbb::simple_partitioner{});
}

// Runs fn with the pool limited to `threads` workers (the calling thread included), for
// tests and benchmarks that compare thread counts.
template <class Fn>
decltype(auto) with_threads(int threads, Fn&& fn) {
    tbb::task_arena arena(std::max(threads, 1));
    return arena.execute(std::forward<Fn>(fn));
}

// Workers the pool uses in the current arena.
int current_threads();

}  // namespace stationeers::parallel
