// Spreading one segmentation's passes over threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "poll.hpp"

namespace qor_srm {

// When not 0, the fewest units of work (pixels, values, lines) a share of a pass is cut to,
// whatever the grid's size, so that tests can share out grids of a few pixels over threads
// as large ones are; 0 lets the size of the pass decide.
inline std::atomic<std::int64_t> forced_share{0};

// Thrown by the poll of a thread other than the caller's once some task has failed: it ends
// that thread's share early; the caller rethrows the failure itself.
struct Stopped {};

// Threads for one call, up to `threads` of them counting the caller's own.  Each parallel
// pass starts its threads and joins them before it returns, so nothing outlives the pass and
// every array the tasks share stays the caller's.  Only the caller's thread sees signals
// (Python looks for Ctrl-C on the main thread alone), so only it calls the caller's poll:
// between its own tasks, and while it waits for the others, at least every `wait_poll`.
class ThreadPool {
public:
    // More threads than max_threads are taken as that many: beyond it each pass's tables
    // (a few hundred kilobytes a thread for 16-bit pixels) would outweigh what they save.
    static constexpr int max_threads = 256;

    explicit ThreadPool(int threads = 1) : threads_(std::clamp(threads, 1, max_threads)) {}

    int threads() const { return threads_; }

    // Calls task(k, poll) for every k in [0, tasks), each exactly once, spread over the
    // threads; a task must not depend on which thread runs it or when.  poll is the caller's
    // on the caller's thread and elsewhere one that throws Stopped once some task has thrown.
    // The first exception of a task (the caller's own first) is rethrown here after every
    // thread has stopped.
    template <typename Task>
    void run(std::int64_t tasks, const Poll& poll, const Task& task) const {
        const auto helpers = static_cast<int>(std::min<std::int64_t>(threads_, tasks)) - 1;
        if (helpers <= 0) {
            for (std::int64_t k = 0; k < tasks; ++k) task(k, poll);
            return;
        }
        Shared shared;
        const Poll stop_poll = [&shared] {
            if (shared.stop.load(std::memory_order_relaxed)) throw Stopped{};
        };
        const auto share = [&](const Poll& own) {
            try {
                for (std::int64_t k; !shared.stop.load(std::memory_order_relaxed) &&
                                     (k = shared.next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
                    task(k, own);
                }
            } catch (const Stopped&) {
            } catch (...) {
                shared.fail(std::current_exception());
            }
        };
        std::vector<std::thread> started;
        try {
            started.reserve(static_cast<std::size_t>(helpers));
            for (int t = 0; t < helpers; ++t) {
                started.emplace_back([&] {
                    share(stop_poll);
                    shared.finished();
                });
            }
        } catch (...) {
            // Without the threads asked for, the tasks left still run on those there are.
            shared.helpers = static_cast<int>(started.size());
        }
        if (started.empty()) {
            for (std::int64_t k = 0; k < tasks; ++k) task(k, poll);
            return;
        }
        shared.helpers = static_cast<int>(started.size());
        share(poll);
        shared.wait_for_helpers(poll);
        for (std::thread& t : started) t.join();
        if (shared.error) std::rethrow_exception(shared.error);
    }

    // Splits [0, n) into `pieces` consecutive ranges, none empty, and calls
    // range(k, first, last, poll) for the k-th, as run() does; returns how many there are
    // (fewer than asked when n is smaller).
    template <typename Range>
    std::int64_t ranges(std::int64_t n, std::int64_t pieces, const Poll& poll, const Range& range) const {
        if (n <= 0) return 0;
        pieces = std::clamp<std::int64_t>(pieces, 1, n);
        run(pieces, poll, [&](std::int64_t k, const Poll& own) {
            range(k, range_start(n, pieces, k), range_start(n, pieces, k + 1), own);
        });
        return pieces;
    }

    // Where the k-th of `pieces` ranges of [0, n) starts.
    static std::int64_t range_start(std::int64_t n, std::int64_t pieces, std::int64_t k) {
        // n * k / pieces, without the product's overflow for the largest grids.
        return n / pieces * k + n % pieces * k / pieces;
    }

    // About how many pieces a pass over n units of work is cut into: several a thread, so
    // that a thread slowed by others on a shared machine holds up little, each of at least
    // `least` units.
    std::int64_t pieces(std::int64_t n, std::int64_t least = std::int64_t{1} << 16) const {
        if (threads_ == 1) return 1;
        if (const std::int64_t forced = forced_share.load(std::memory_order_relaxed)) least = forced;
        return std::clamp<std::int64_t>(n / least, 1, std::int64_t{threads_} * 4);
    }

private:
    // While the caller waits for the other threads it still looks for Ctrl-C this often.
    static constexpr auto wait_poll = std::chrono::milliseconds(50);

    struct Shared {
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable done;
        int helpers = 0;
        int finished_helpers = 0;
        std::exception_ptr error;

        void fail(std::exception_ptr e) {
            const std::lock_guard<std::mutex> held(mutex);
            if (!error) error = e;
            stop.store(true, std::memory_order_relaxed);
        }

        void finished() {
            const std::lock_guard<std::mutex> held(mutex);
            ++finished_helpers;
            done.notify_one();
        }

        void wait_for_helpers(const Poll& poll) {
            std::unique_lock<std::mutex> held(mutex);
            while (finished_helpers < helpers) {
                if (done.wait_for(held, wait_poll, [&] { return finished_helpers == helpers; })) break;
                if (!poll || stop.load(std::memory_order_relaxed)) continue;
                held.unlock();
                try {
                    poll();
                } catch (...) {
                    fail(std::current_exception());
                }
                held.lock();
            }
        }
    };

    int threads_;
};

}  // namespace qor_srm
