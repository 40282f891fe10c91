/*
 * Checks that the parallel helpers give results that do not depend on scheduling. Joined blocks
 * are compared with a plain loop's list at one and at eight threads. Error collection is then run
 * with one failing task, with every block failing, and with none. Each error case lets the
 * parallel call return before it takes the error out.
 */
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "numbers.h"

namespace stationeers {
namespace {

TEST(ParallelTest, BlocksJoinInInputOrderWhateverTheThreadCount) {
    struct Acc {
        std::vector<std::size_t> items;
        std::uint32_t count = 0;
    };
    auto run = [](int threads, std::size_t n, std::size_t block) {
        return parallel::with_threads(threads, [&] {
            return parallel::map_join<Acc>(
                n, block,
                [](std::size_t b, std::size_t e, Acc& acc) {
                    for (std::size_t i = b; i < e; ++i) {
                        // The values run 0, 7, 1, 8, 2 and repeat every 13 items. No block size
                        // used here is a multiple of 13, so swapping two neighbouring full blocks
                        // changes the list.
                        acc.items.push_back(i * 7 % 13);
                        acc.count = saturating_add(acc.count, 1000000000u);
                    }
                },
                [](Acc& l, Acc&& r) {
                    l.items.insert(l.items.end(), r.items.begin(), r.items.end());
                    // The join must saturate as well: two blocks of three items hold 3000000000
                    // each, and a plain 32-bit sum would wrap to 1705032704.
                    l.count = saturating_add(l.count, r.count);
                });
        });
    };
    for (std::size_t n : {0u, 1u, 7u, 1000u, 100003u}) {
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < n; ++i) want.push_back(i * 7 % 13);
        for (std::size_t block : {1u, 3u, 64u, 5000u}) {
            // Skips blocks of 1 and 3 for the largest input, which would make over 33000 blocks
            // even at size 3.
            if (n > 10000 && block < 64) continue;
            const Acc one = run(1, n, block), eight = run(8, n, block);
            EXPECT_EQ(one.items, want) << n << " " << block;
            EXPECT_EQ(eight.items, want) << n << " " << block;
            // Counters stick at the top instead of wrapping.
            const std::uint32_t c = n == 0 ? 0 : (n <= 4 ? static_cast<std::uint32_t>(n) * 1000000000u : UINT32_MAX);
            EXPECT_EQ(one.count, c);
            EXPECT_EQ(eight.count, c);
        }
    }
}

TEST(ParallelTest, TheFirstErrorIsNeverLost) {
    // A lone failing task among many must always be reported.
    for (int round = 0; round < 200; ++round) {
        parallel::FirstError<std::string> errors;
        // 37 is odd, so 64 successive rounds hit each index once; round 2 gives 74 % 64 = 10.
        const std::size_t failing = static_cast<std::size_t>(round * 37 % 64);
        parallel::with_threads(8, [&] {
            parallel::for_each_index(64, errors, [&](std::size_t i) {
                if (i == failing) errors.fail("task " + std::to_string(i));
            });
        });
        EXPECT_TRUE(errors.stopped());
        auto e = errors.take();
        ASSERT_TRUE(e.has_value()) << round;
        EXPECT_EQ(*e, "task " + std::to_string(failing));
    }
    // Many failing at once: exactly one error is kept.
    parallel::FirstError<int> errors;
    std::atomic<int> failed{0};
    parallel::with_threads(8, [&] {
        parallel::map_join<int>(
            10000, 1,
            [&](std::size_t b, std::size_t, int&) {
                ++failed;
                errors.fail(static_cast<int>(b));
            },
            [](int&, int&&) {}, &errors);
    });
    auto e = errors.take();
    ASSERT_TRUE(e.has_value());
    // Whichever block fails first wins, so only the range of its start index can be checked.
    EXPECT_GE(*e, 0);
    // The stop flag keeps blocks not yet begun from starting.
    EXPECT_LT(failed.load(), 10000);
}

TEST(ParallelTest, NoErrorMeansNothingTaken) {
    parallel::FirstError<std::string> errors;
    std::atomic<int> ran{0};
    // The counter is atomic because the tasks may run at the same time.
    parallel::for_each_index(100, errors, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(errors.stopped());
    EXPECT_FALSE(errors.take().has_value());
}

}  // namespace
}  // namespace stationeers
