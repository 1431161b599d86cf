// Orders the neighbour pairs of a grid by (absolute difference, edge index).
//
// A stable radix sort on the difference with 16-bit digits: the pairs are generated in
// ascending edge index, and every pass is stable, so pairs of equal difference keep that
// order.  8- and 16-bit pixels need one counting pass straight from the grid; 32-bit
// pixels need a second pass only when some difference reaches 2^16, so no table of one
// head per possible difference (2^32 of them) is ever needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "grid.hpp"
#include "working_memory.hpp"

namespace qor_srm {

template <typename T, int D, typename Edge>
class EdgeOrder {
public:
    EdgeOrder(const T* pixels, const Grid<D>& grid) : px_(pixels), grid_(grid) {}

    // Pairs sorted by (difference, edge index).  Given `join_equal`, pairs of equal pixels
    // are handed to it instead, in ascending edge index, and left out of the list.
    template <typename JoinEqual = std::nullptr_t>
    WorkingArray<Edge> sorted(JoinEqual join_equal = nullptr) const {
        constexpr bool apart = !std::is_same_v<JoinEqual, std::nullptr_t>;
        std::vector<Edge> low_start(digit_range + 1);
        std::vector<Edge> high_start(sizeof(T) == 4 ? digit_range + 1 : 0);
        grid_.for_each_pair(px_, [&](std::int64_t, std::int64_t p, std::int64_t q, std::uint32_t diff) {
            if constexpr (apart) {
                if (diff == 0) {
                    join_equal(p, q);
                    return;
                }
            }
            ++low_start[(diff & digit_mask) + 1];
            if constexpr (sizeof(T) == 4) ++high_start[(diff >> digit_bits) + 1];
        });
        prefix_sum(low_start);
        if (sizeof(T) < 4 || high_start[1] == low_start.back()) {
            // Pairs of equal pixels, if left out, all land on one extra slot past the end
            // rather than behind a branch that goes either way at random.
            const Edge total = low_start.back();
            WorkingArray<Edge> out(total + (apart ? 1 : 0));
            if (apart) low_start[0] = total;
            grid_.for_each_pair(px_, [&](std::int64_t e, std::int64_t, std::int64_t, std::uint32_t diff) {
                out[low_start[diff]] = static_cast<Edge>(e);
                low_start[diff] += !apart || diff != 0;
            });
            if (apart) out.pop_back();
            return out;
        }
        WorkingArray<Edge> out(low_start.back());
        // Low digit from the grid into a scratch list, then the high digit into the result.
        WorkingArray<Edge> low(out.size());
        grid_.for_each_pair(px_, [&](std::int64_t e, std::int64_t, std::int64_t, std::uint32_t diff) {
            if (apart && diff == 0) return;
            low[low_start[diff & digit_mask]++] = static_cast<Edge>(e);
        });
        prefix_sum(high_start);
        constexpr std::size_t ahead = 16;  // the pixels of a later pair, fetched while this one is placed
        const auto offset = grid_.partner_offset();
        for (std::size_t i = 0; i < low.size(); ++i) {
            if (i + ahead < low.size()) {
                const Edge f = low[i + ahead];
                __builtin_prefetch(&px_[f / D]);
                __builtin_prefetch(&px_[f / D + offset[f % D]]);
            }
            const Edge e = low[i];
            const std::int64_t p = static_cast<std::int64_t>(e / D);
            out[high_start[abs_diff(px_[p], px_[p + offset[e % D]]) >> digit_bits]++] = e;
        }
        return out;
    }

private:
    static constexpr int digit_bits = sizeof(T) == 1 ? 8 : 16;
    static constexpr std::uint32_t digit_range = std::uint32_t{1} << digit_bits;
    static constexpr std::uint32_t digit_mask = digit_range - 1;

    const T* px_;
    const Grid<D>& grid_;

    static void prefix_sum(std::vector<Edge>& counts) {
        for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    }
};

}  // namespace qor_srm
