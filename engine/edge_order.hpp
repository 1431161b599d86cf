// Orders the neighbour pairs of a grid by (absolute difference, edge index).
//
// A stable radix sort on the difference with 16-bit digits: the pairs are generated in
// ascending edge index, and every pass is stable, so pairs of equal difference keep that
// order.  8- and 16-bit pixels need one counting pass straight from the grid; 32-bit
// pixels need a second pass only when some difference reaches 2^16, so no table of one
// head per possible difference (2^32 of them) is ever needed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "grid.hpp"
#include "poll.hpp"
#include "working_memory.hpp"

namespace qor_srm {

template <typename T, int D, typename Edge>
class EdgeOrder {
public:
    // Each pass over the pixels or pairs calls poll every poll_interval of them.
    EdgeOrder(const T* pixels, const Grid<D>& grid, const Poll& poll) : px_(pixels), grid_(grid), poll_(poll) {}

    // Pairs sorted by (difference, edge index).  Given `join_equal`, pairs of equal pixels
    // are left out of the list and handed to it instead, a stretch and a direction at a
    // time: join_equal(d, first, at, k) for the k pairs of pixels first + at[j] and their
    // partners along d, in ascending order within the call.
    template <typename JoinEqual = std::nullptr_t>
    WorkingArray<Edge> sorted(JoinEqual join_equal = nullptr) const {
        constexpr bool apart = !std::is_same_v<JoinEqual, std::nullptr_t>;
        static_assert(!apart || sizeof(T) < 4, "equal pairs are left out only for 8- and 16-bit pixels");
        // Past the last difference, `spare` slots that pairs of equal pixels are placed from
        // in turn: one slot alone would make each such pair wait for the previous one's
        // update of it.
        std::vector<Edge> low_start(digit_range + 1 + (apart ? spare : 0));
        std::vector<Edge> high_start(sizeof(T) == 4 ? digit_range + 1 : 0);
        if constexpr (apart) {
            count_apart(low_start, join_equal);
        } else {
            grid_.for_each_pair(px_, [&](std::int64_t, std::uint32_t diff) {
                ++low_start[(diff & digit_mask) + 1];
                if constexpr (sizeof(T) == 4) ++high_start[(diff >> digit_bits) + 1];
            }, poll_);
        }
        prefix_sum(low_start, digit_range + 1);
        if (sizeof(T) < 4 || high_start[1] == low_start[digit_range]) {
            // Pairs of equal pixels, if left out, all land on one extra slot past the end
            // rather than behind a branch that goes either way at random.
            const Edge total = low_start[digit_range];
            WorkingArray<Edge> out(total + (apart ? 1 : 0));
            if (apart) std::fill(low_start.begin() + digit_range + 1, low_start.end(), total);
            grid_.for_each_pair(px_, [&](std::int64_t e, std::uint32_t diff) {
                const std::uint32_t slot = apart ? spare_slot(diff, e) : diff;
                out[low_start[slot]] = static_cast<Edge>(e);
                low_start[slot] += !apart || diff != 0;
            }, poll_);
            if (apart) out.pop_back();
            return out;
        }
        WorkingArray<Edge> out(low_start[digit_range]);
        // Low digit from the grid into a scratch list, then the high digit into the result.
        WorkingArray<Edge> low(out.size());
        grid_.for_each_pair(px_, [&](std::int64_t e, std::uint32_t diff) {
            low[low_start[diff & digit_mask]++] = static_cast<Edge>(e);
        }, poll_);
        prefix_sum(high_start, high_start.size());
        constexpr std::size_t ahead = 16;  // the pixels of a later pair, fetched while this one is placed
        const auto offset = grid_.partner_offset();
        for (std::size_t i = 0; i < low.size(); ++i) {
            if (i % std::size_t{poll_interval} == 0 && i > 0 && poll_) poll_();
            if (i + ahead < low.size()) {
                const Edge f = low[i + ahead];
                __builtin_prefetch(&px_[Grid<D>::lower_pixel(f)]);
                __builtin_prefetch(&px_[Grid<D>::lower_pixel(f) + offset[Grid<D>::direction(f)]]);
            }
            const Edge e = low[i];
            const std::int64_t p = Grid<D>::lower_pixel(e);
            out[high_start[abs_diff(px_[p], px_[p + offset[Grid<D>::direction(e)]]) >> digit_bits]++] = e;
        }
        return out;
    }

private:
    static constexpr int digit_bits = sizeof(T) == 1 ? 8 : 16;
    static constexpr std::uint32_t digit_range = std::uint32_t{1} << digit_bits;
    static constexpr std::uint32_t digit_mask = digit_range - 1;
    static constexpr std::uint32_t spare = 4;

    const T* px_;
    const Grid<D>& grid_;
    const Poll& poll_;

    // The slot a pair of difference diff is placed from: a pair of equal pixels takes a
    // spare slot by its edge index, chosen without a branch.
    static std::uint32_t spare_slot(std::uint32_t diff, std::int64_t e) {
        return diff + (diff == 0) * (digit_range + 1 + (static_cast<std::uint32_t>(e) % spare));
    }

    // Counts the pairs of unequal pixels by difference into start[d + 1] and hands the
    // pairs of equal pixels to join_equal.  Each direction of a stretch is counted on its
    // own, spread over `lanes` tables in turn, so that runs of one difference do not wait
    // on one counter; the equal pairs are gathered without a branch.
    template <typename JoinEqual>
    void count_apart(std::vector<Edge>& start, JoinEqual& join_equal) const {
        constexpr std::uint32_t lanes = 4;
        std::vector<Edge> counts(lanes * digit_range);
        std::array<std::int32_t, Grid<D>::stretch> equal;
        grid_.for_each_stretch(px_, [&](const typename Grid<D>::Stretch& s) {
            for (int d = 0; d < D; ++d) {
                const std::uint32_t* const diff = s.diff[d];
                std::int64_t i = 0;
                for (; i + lanes <= s.pairs[d]; i += lanes) {
                    for (std::uint32_t t = 0; t < lanes; ++t) ++counts[t * digit_range + diff[i + t]];
                }
                for (; i < s.pairs[d]; ++i) ++counts[diff[i]];
                std::int64_t k = 0;
                for (std::int64_t j = 0; j < s.pairs[d]; ++j) {
                    equal[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(j);
                    k += diff[j] == 0;
                }
                join_equal(d, s.first, equal.data(), k);
            }
        }, poll_);
        for (std::uint32_t t = 0; t < lanes; ++t) {
            for (std::uint32_t x = 1; x < digit_range; ++x) start[x + 1] += counts[t * digit_range + x];
        }
    }

    static void prefix_sum(std::vector<Edge>& counts, std::size_t n) {
        for (std::size_t i = 1; i < n; ++i) counts[i] += counts[i - 1];
    }
};

}  // namespace qor_srm
