// Hands the neighbour pairs of a grid over in (absolute difference, edge index) order.
//
// A counting sort on the difference: a counting pass over the pixels tells where in the
// order each difference starts, and a placement pass puts every pair there, in ascending
// edge index within a difference, as the pixels are read in that order.  Held all at once
// the pairs would be the largest array of a segmentation (12 bytes per voxel for 32-bit
// edges), so at most `budget` of them are held at a time: the order is handed over in runs
// of that length, each placed by a fresh pass over the pixels that lets through only the
// pairs whose place falls into the run.  A pass costs far less than the sweep of its pairs,
// and a small grid takes all its pairs in one run.
//
// 32-bit pixels have too many differences for a counter each: they are counted by their
// high 16 bits.  A high digit with more pairs than half a run is sorted by its low digit
// as above, in runs of its own; consecutive smaller ones are taken together, placed by
// their low digit into the upper half of the run, then stably by their high digit into
// the lower half.
//
// The passes read the pixels where they are, which the caller may write meanwhile: a pass
// may then count or place pairs other than the last one did.  Every pair is therefore
// placed inside the run's list, never beyond, and a pass after which some place of the run
// may be unwritten sets the run to a pair of the grid throughout, so that such writes can
// make the result meaningless but never the sort unsafe.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "grid.hpp"
#include "poll.hpp"
#include "thread_pool.hpp"
#include "working_memory.hpp"

namespace qor_srm {

// When not 0, the number of pairs every segmentation holds at once, whatever its size, so
// that tests can run grids of a few hundred pixels through many runs; 0 lets the size of
// the grid decide.
inline std::atomic<std::uint64_t> forced_pairs_at_once{0};

template <typename T, int D, typename Edge>
class EdgeOrder {
public:
    // Each pass over the pixels or pairs calls poll every poll_interval of them.
    // The passes over the pixels run on the threads of `pool`, each giving the order one
    // thread gives.
    EdgeOrder(const T* pixels, const Grid<D>& grid, const Poll& poll, std::uint64_t budget,
              const ThreadPool& pool = serial)
        : px_(pixels), grid_(grid), poll_(poll), budget_(std::max<std::uint64_t>(budget, 1)), pool_(pool) {}

    // Calls sweep_run(pairs, n) for consecutive runs of the pairs sorted by (difference, edge
    // index), in that order.  Given `join_equal`, pairs of equal pixels are left out and
    // handed to it instead, while the pairs are counted, a stretch and a direction at a
    // time: join_equal(d, first, at, k, fresh) for the k pairs of pixels first + at[j] and
    // their partners along d, in ascending order within the call.  The calls for pixels of
    // one range of rows (of slices, in a volume) come in order, those of different ranges
    // at once from different threads, and each call joins pixels of its own range only,
    // except those with `fresh` false, which come after all others, one at a time: when
    // fresh is true, the partners along the last axis (one row on in an image, one slice in
    // a volume) have not been joined to anything yet.
    template <typename Sweep, typename JoinEqual = std::nullptr_t>
    void sweep(Sweep&& sweep_run, JoinEqual join_equal = nullptr) const {
        constexpr bool apart = !std::is_same_v<JoinEqual, std::nullptr_t>;
        // The smallest difference of a pair in the order.
        constexpr std::uint32_t least = apart ? 1 : 0;
        Counts low(digit_range);
        Counts high(sizeof(T) == 4 ? digit_range : 0);
        if constexpr (apart) {
            count_apart(low, high, join_equal);
        } else {
            count_all(low, high);
        }
        const std::uint64_t total = starts(low, digit_range);
        if (total == 0) return;
        if constexpr (sizeof(T) < 4) {
            Run run(std::min(total, budget_));
            sweep_digit(run, low, total, sweep_run, [](std::uint32_t diff) { return std::pair{diff, diff >= least}; });
        } else {
            // A group of high digits and its scratch list take at most the budget together;
            // a grid whose pairs fit it twice over makes them one group.
            const bool one_group = 2 * total <= budget_;
            Run run(high[0] == total || one_group ? std::min(total, budget_)
                                                  : std::max<std::uint64_t>(budget_ * 2 / 3, 1));
            const std::uint64_t group = one_group ? total : run.length() / 2;
            for (std::uint32_t h = 0; h < digit_range;) {
                if (high[h] == 0) {
                    ++h;
                } else if (high[h] > group) {
                    if (high[h] != total) count_low(low, h, h + 1, least);
                    sweep_digit(run, low, high[h], sweep_run, [h](std::uint32_t diff) {
                        return std::pair{diff & digit_mask, (diff >> digit_bits) == h && diff >= least};
                    });
                    ++h;
                } else {
                    std::uint32_t end = h;
                    std::uint64_t pairs = 0;
                    while (end < digit_range && pairs + high[end] <= group) pairs += high[end++];
                    if (pairs != total) count_low(low, h, end, least);
                    sweep_group(run, low, high, h, end, pairs, pairs == total, least, sweep_run);
                    h = end;
                }
            }
        }
    }

private:
    static constexpr int digit_bits = sizeof(T) == 1 ? 8 : 16;
    static constexpr std::uint32_t digit_range = std::uint32_t{1} << digit_bits;
    static constexpr std::uint32_t digit_mask = digit_range - 1;

    static inline const ThreadPool serial{1};

    const T* px_;
    const Grid<D>& grid_;
    const Poll& poll_;
    const std::uint64_t budget_;
    const ThreadPool& pool_;

    // Counts of pairs, and places in their order, are below the number of edge slots, so
    // they fit an edge index.
    using Counts = std::vector<Edge>;

    // The pairs of one run, and one spare slot past its end that takes whatever falls
    // outside it.
    class Run {
    public:
        explicit Run(std::uint64_t length) : pairs_(static_cast<std::size_t>(length) + 1) {}
        std::uint64_t length() const { return pairs_.size() - 1; }
        Edge* data() { return pairs_.data(); }

    private:
        WorkingArray<Edge> pairs_;
    };

    // c ? a : b, spelt so that compilers keep it free of branches.
    template <typename U>
    static U select(bool c, U a, U b) {
        return b + ((a - b) & (U{0} - static_cast<U>(c)));
    }

    // Sweeps in runs the `pairs` pairs that slot() lets through: slot(diff) names the
    // counter of a pair and whether it is one of them, and start holds where each
    // counter's pairs start in their order.
    template <typename Sweep, typename Slot>
    void sweep_digit(Run& run, Counts& start, std::uint64_t pairs, Sweep& sweep_run, Slot slot) const {
        for (std::uint64_t first = 0; first < pairs; first += run.length()) {
            const std::uint64_t n = std::min(run.length(), pairs - first);
            const bool last = first + n == pairs;
            Counts next(last ? 0 : start.size());
            if (!last) next = start;
            place(run.data(), first, n, last ? start : next, pairs, slot, first > 0 || !last);
            sweep_run(static_cast<const Edge*>(run.data()), static_cast<std::size_t>(n));
        }
    }

    // Puts the pairs whose place in the order lies in [first, first + n) at out[place - first];
    // next holds where each counter's pairs start, `pairs` is how many there are in all.
    // A run takes a few of the differences, whose pairs lie all over the grid: the pairs of
    // the others are passed by at the cost of a look-up each, and those taken gathered,
    // in order and without a branch, before they are placed.  Pairs whose place lies
    // outside the run, as happens only when the pixels changed since they were counted,
    // go to out[n].  Without `gather`, for a slot() that lets nearly every pair through and
    // a run that holds them all (as the one run of a grid whose pairs all fit does), each
    // pair is placed at once; given `high` as well, the high digit of each pair (of 32-bit
    // pixels, less `h`) goes to the same place in it.
    template <typename Slot>
    void place(Edge* out, std::uint64_t first, std::uint64_t n, Counts& next,
               std::uint64_t pairs, const Slot& slot, bool gather = true,
               std::uint16_t* high = nullptr, std::uint32_t h = 0) const {
        std::vector<std::uint8_t> taken(digit_range);
        Counts end(digit_range);
        for (std::uint32_t k = 0; k < digit_range; ++k) {
            end[k] = k + 1 < digit_range ? next[k + 1] : static_cast<Edge>(pairs);
            taken[k] = end[k] > first && next[k] < first + n;
        }
        const Placing<Slot> placing{out, first, n, slot, gather, high, h, taken.data()};
        const std::int64_t pieces = table_shares(grid_.rows());
        if (pieces <= 1) {
            place_rows(placing, next.data(), out + n, high != nullptr ? high + n : nullptr, poll_, 0, grid_.rows());
        } else if (!place_apart(placing, next, pieces)) {
            return unwritten(out, n);
        }
        for (std::uint32_t c = 0; c < digit_range; ++c) {
            if (taken[c] && next[c] != end[c]) return unwritten(out, n);
        }
    }

    // What place() places, and where.
    template <typename Slot>
    struct Placing {
        Edge* out;
        std::uint64_t first;
        std::uint64_t n;
        const Slot& slot;
        bool gather;
        std::uint16_t* high;
        std::uint32_t h;
        const std::uint8_t* taken;
    };

    // place() on several threads, each taking the pairs of a range of rows: a pass counts
    // each range's pairs by counter, so that each range knows where its own pairs of every
    // counter start, then each places them, in the very places one thread would.  Gives next
    // as one thread leaves it; false when the pixels changed between the passes so that a
    // range met more or fewer pairs of some counter than it counted.
    template <typename Slot>
    bool place_apart(const Placing<Slot>& p, Counts& next, std::int64_t pieces) const {
        const auto width = static_cast<std::size_t>(digit_range);
        std::vector<Edge> at(static_cast<std::size_t>(pieces) * width);
        pool_.ranges(grid_.rows(), pieces, poll_, [&](std::int64_t k, std::int64_t first, std::int64_t last, const Poll& poll) {
            Edge* const c = at.data() + static_cast<std::size_t>(k) * width;
            grid_.for_each_pair(px_, [&](std::int64_t, std::uint32_t diff) {
                const auto [key, counted] = p.slot(diff);
                c[key] += counted;
            }, poll, first, last);
        });
        for (std::size_t key = 0; key < width; ++key) {
            Edge place = next[key];
            for (std::int64_t k = 0; k < pieces; ++k) place += std::exchange(at[static_cast<std::size_t>(k) * width + key], place);
            next[key] = place;
        }
        std::vector<Edge> begun(at);
        pool_.ranges(grid_.rows(), pieces, poll_, [&](std::int64_t k, std::int64_t first, std::int64_t last, const Poll& poll) {
            // Pairs that fall outside the run, when the pixels changed, go to a place of
            // the thread's own rather than to the run's spare slot that all share.
            Edge spare = 0;
            std::uint16_t spare_high = 0;
            place_rows(p, at.data() + static_cast<std::size_t>(k) * width, &spare, &spare_high, poll, first, last);
        });
        for (std::int64_t k = 0; k < pieces; ++k) {
            for (std::size_t key = 0; key < width; ++key) {
                const Edge reached = at[static_cast<std::size_t>(k) * width + key];
                const Edge due = k + 1 < pieces ? begun[static_cast<std::size_t>(k + 1) * width + key] : next[key];
                if (p.taken[key] && reached != due) return false;
            }
        }
        return true;
    }

    // Places the pairs of the rows [first_row, last_row) as place() says, at[key] being the
    // place of the next pair of counter key; pairs that fall outside the run go to *spare
    // (and their high digit to *spare_high).
    template <typename Slot>
    void place_rows(const Placing<Slot>& p, Edge* const at, Edge* const spare, std::uint16_t* const spare_high,
                    const Poll& poll, std::int64_t first_row, std::int64_t last_row) const {
        Edge* const out = p.out;
        const std::uint64_t first = p.first;
        const std::uint64_t n = p.n;
        const Slot& slot = p.slot;
        std::uint16_t* const high = p.high;
        const std::uint32_t h = p.h;
        const std::uint8_t* const taken = p.taken;
        constexpr std::size_t batch = 4096;
        std::array<Edge, batch> edge;
        std::array<std::uint32_t, batch> counter;
        std::size_t k = 0;
        const auto flush = [&] {
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint64_t i = std::uint64_t{at[counter[j]]++} - first;
                *(i < n ? out + i : spare) = edge[j];
            }
            k = 0;
        };
        if (!p.gather && high != nullptr) {
            grid_.for_each_pair(px_, [&](std::int64_t e, std::uint32_t diff) {
                const auto [key, counted] = slot(diff);
                const std::uint64_t i = at[key];
                at[key] = static_cast<Edge>(i + counted);
                const bool inside = counted && i < n;
                *(inside ? out + i : spare) = static_cast<Edge>(e);
                *(inside ? high + i : spare_high) = static_cast<std::uint16_t>((diff >> digit_bits) - h);
            }, poll, first_row, last_row);
        } else if (!p.gather) {
            grid_.for_each_pair(px_, [&](std::int64_t e, std::uint32_t diff) {
                const auto [key, counted] = slot(diff);
                const std::uint64_t i = at[key];
                at[key] = static_cast<Edge>(i + counted);
                *(counted && i < n ? out + i : spare) = static_cast<Edge>(e);
            }, poll, first_row, last_row);
        } else {
            grid_.for_each_pair(px_, [&](std::int64_t e, std::uint32_t diff) {
                const auto [key, counted] = slot(diff);
                edge[k] = static_cast<Edge>(e);
                counter[k] = key;
                k += counted & taken[key];
                if (k == batch) flush();
            }, poll, first_row, last_row);
        }
        flush();
    }

    // When the pixels changed between the passes, some places may have been left unwritten,
    // holding whatever the memory held: zeros name pixel 0 and its right-hand neighbour, a
    // pair whenever the grid has any, so that every slot names two pixels of the grid.
    static void unwritten(Edge* out, std::uint64_t n) { std::fill(out, out + n, Edge{0}); }

    // 32-bit pixels: the high digits [h, end), `pairs` pairs in all, no more than a run,
    // sorted by their low digit (counted in `low`) into a scratch list, then by their high
    // digit into the run, and swept once the scratch list is gone.
    //
    // The scratch list is in low-digit order, scattered over the grid, so the high digit of
    // its pairs, read back from the pixels, costs a cache miss a pair.  An image of a group
    // of its own keeps each pair's high digit beside it instead, two bytes a pair.  An image
    // has two pairs a pixel, so the sort then holds 20 bytes a pixel (a pair's 4 in the run,
    // 4 in the list and 2 in the digits), as many as the sweep that follows holds in its
    // links, means and run; in a volume, or a group of a larger grid, the digits would add
    // to the most the segmentation holds at once.
    template <typename Sweep>
    void sweep_group(Run& run, Counts& low, const Counts& high, std::uint32_t h, std::uint32_t end,
                     std::uint64_t pairs, bool whole, std::uint32_t least, Sweep& sweep_run) const {
        WorkingArray<Edge> list(static_cast<std::size_t>(pairs) + 1);
        const Edge* const scratch = list.data();
        WorkingArray<std::uint16_t> kept_high(D == 2 && whole ? static_cast<std::size_t>(pairs) + 1 : 0);
        std::uint16_t* const digits = kept_high.empty() ? nullptr : kept_high.data();
        place(list.data(), 0, pairs, low, pairs, [h, end, least](std::uint32_t diff) {
            return std::pair{diff & digit_mask, (diff >> digit_bits) - h < end - h && diff >= least};
        }, !whole, digits, h);
        // A place per high digit, and past them one for a pair whose high digit has changed
        // since: that one goes to the spare slot.
        Counts next(end - h + 1);
        for (std::uint32_t x = h; x < end; ++x) next[x - h + 1] = next[x - h] + high[x];
        Edge* const out = run.data();
        constexpr std::size_t ahead = 16;  // the pixels of a later pair, fetched while this one is placed
        const auto offset = grid_.partner_offset();
        if (digits != nullptr) {
            for (std::uint64_t i = 0; i < pairs; ++i) {
                if (i % std::uint64_t{poll_interval} == 0 && i > 0 && poll_) poll_();
                const std::uint64_t place = next[std::min<std::uint32_t>(digits[i], end - h)]++;
                out[select(place < pairs, place, run.length())] = scratch[i];
            }
        } else {
            for (std::uint64_t i = 0; i < pairs; ++i) {
                if (i % std::uint64_t{poll_interval} == 0 && i > 0 && poll_) poll_();
                if (i + ahead < pairs) {
                    const Edge f = scratch[i + ahead];
                    prefetch(&px_[Grid<D>::lower_pixel(f) * grid_.channels]);
                    prefetch(&px_[(Grid<D>::lower_pixel(f) + offset[Grid<D>::direction(f)]) * grid_.channels]);
                }
                const Edge e = scratch[i];
                const std::int64_t p = Grid<D>::lower_pixel(e);
                const std::uint32_t digit = (grid_.difference(px_, p, p + offset[Grid<D>::direction(e)]) >> digit_bits) - h;
                const std::uint64_t place = next[std::min(digit, end - h)]++;
                out[select(place < pairs, place, run.length())] = e;
            }
        }
        WorkingArray<Edge>().swap(list);
        WorkingArray<std::uint16_t>().swap(kept_high);
        Edge stop = 0;
        for (std::uint32_t x = h; x < end; ++x) {
            stop += high[x];
            if (next[x - h] != stop) {
                unwritten(out, pairs);
                break;
            }
        }
        sweep_run(static_cast<const Edge*>(out), static_cast<std::size_t>(pairs));
    }

    // 32-bit pixels: the low digits of the pairs of at least the difference `least` whose
    // high digit lies in [h, end), as the places where each starts in their order.
    void count_low(Counts& low, std::uint32_t h, std::uint32_t end, std::uint32_t least) const {
        std::fill(low.begin(), low.end(), 0);
        count_pairs(digit_range, low.data(), [h, end, least](Edge* c, std::uint32_t diff) {
            c[diff & digit_mask] += (diff >> digit_bits) - h < end - h && diff >= least;
        });
        starts(low, digit_range);
    }

    // Counts the pairs of unequal pixels by difference into start[d] (32-bit pixels: by
    // their low digit into start, their high one into high) and hands the pairs of equal
    // pixels to join_equal.  Each range of rows (of whole slices, in a volume) is counted
    // on a thread of its own into tables of its own, added up at the end; the pairs along
    // the last axis from one range into the next are joined once all ranges are done.
    template <typename JoinEqual>
    void count_apart(Counts& start, Counts& high, JoinEqual& join_equal) const {
        const std::int64_t unit = D == 3 ? grid_.height : 1;
        const std::int64_t units = grid_.rows() / std::max<std::int64_t>(unit, 1);
        const std::int64_t pieces = table_shares(units);
        if (pieces <= 1) {
            std::vector<Edge> counts(lanes * digit_range);
            count_apart_rows(sizeof(T) < 4 ? counts.data() : start.data(), high.data(), join_equal, poll_, 0,
                             grid_.rows(), grid_.rows());
            add_lanes(start, counts.data());
            return;
        }
        const std::size_t width = sizeof(T) < 4 ? lanes * digit_range : 2 * digit_range;
        std::vector<Edge> tables(static_cast<std::size_t>(pieces) * width);
        pool_.ranges(units, pieces, poll_, [&](std::int64_t k, std::int64_t first, std::int64_t last, const Poll& poll) {
            Edge* const table = tables.data() + static_cast<std::size_t>(k) * width;
            count_apart_rows(table, table + digit_range, join_equal, poll, first * unit, last * unit,
                             last < units ? (last - 1) * unit : last * unit);
        });
        for (std::int64_t k = 0; k < pieces; ++k) {
            const Edge* const table = tables.data() + static_cast<std::size_t>(k) * width;
            if constexpr (sizeof(T) < 4) {
                add_lanes(start, table);
            } else {
                for (std::uint32_t x = 0; x < digit_range; ++x) {
                    start[x] += table[x];
                    high[x] += table[digit_range + x];
                }
            }
        }
        std::array<std::int32_t, Grid<D>::stretch> equal;
        for (std::int64_t k = 1; k < pieces; ++k) {
            const std::int64_t boundary = ThreadPool::range_start(units, pieces, k) * unit;
            grid_.for_each_stretch(px_, [&](const typename Grid<D>::Stretch& s) {
                const std::uint32_t* const diff = s.diff[D - 1];
                std::int64_t n = 0;
                for (std::int64_t j = 0; j < s.pairs[D - 1]; ++j) {
                    equal[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(j);
                    n += diff[j] == 0;
                }
                join_equal(D - 1, s.first, equal.data(), n, false);
            }, poll_, boundary - unit, boundary);
        }
    }

    static constexpr std::uint32_t lanes = sizeof(T) < 4 ? 4 : 0;

    // Adds the lanes of counts (8- and 16-bit pixels) to start, but for the equal pairs'.
    static void add_lanes(Counts& start, const Edge* counts) {
        for (std::uint32_t t = 0; t < lanes; ++t) {
            for (std::uint32_t x = 1; x < digit_range; ++x) start[x] += counts[t * digit_range + x];
        }
    }

    // count_apart() for the rows [first_row, last_row): 8- and 16-bit pixels into `lanes`
    // tables at low, each direction of a stretch spread over them in turn, so that runs of
    // one difference do not wait on one counter; 32-bit ones by their low digit into low
    // and their high one into high.  The equal pairs are gathered without a branch; those
    // along the last axis from the rows from defer_row on are left for later.
    template <typename JoinEqual>
    void count_apart_rows(Edge* low, Edge* high, JoinEqual& join_equal, const Poll& poll, std::int64_t first_row,
                          std::int64_t last_row, std::int64_t defer_row) const {
        std::array<std::int32_t, Grid<D>::stretch> equal;
        const std::int64_t defer_pixel = defer_row * grid_.width;
        grid_.for_each_stretch(px_, [&](const typename Grid<D>::Stretch& s) {
            for (int d = 0; d < D; ++d) {
                const std::uint32_t* const diff = s.diff[d];
                if constexpr (sizeof(T) < 4) {
                    std::int64_t i = 0;
                    for (; i + lanes <= s.pairs[d]; i += lanes) {
                        for (std::uint32_t t = 0; t < lanes; ++t) ++low[t * digit_range + diff[i + t]];
                    }
                    for (; i < s.pairs[d]; ++i) ++low[diff[i]];
                } else {
                    for (std::int64_t i = 0; i < s.pairs[d]; ++i) {
                        low[diff[i] & digit_mask] += diff[i] != 0;
                        high[diff[i] >> digit_bits] += diff[i] != 0;
                    }
                }
                if (d == D - 1 && s.first >= defer_pixel) continue;
                std::int64_t k = 0;
                for (std::int64_t j = 0; j < s.pairs[d]; ++j) {
                    equal[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(j);
                    k += diff[j] == 0;
                }
                join_equal(d, s.first, equal.data(), k, true);
            }
        }, poll, first_row, last_row);
    }

    // Counts every pair by its difference into low (32-bit pixels: by their low digit into
    // low, their high one into high).
    void count_all(Counts& low, Counts& high) const {
        if constexpr (sizeof(T) < 4) {
            count_pairs(digit_range, low.data(), [](Edge* c, std::uint32_t diff) { ++c[diff]; });
        } else {
            std::vector<Edge> both(2 * digit_range);
            count_pairs(2 * digit_range, both.data(), [](Edge* c, std::uint32_t diff) {
                ++c[diff & digit_mask];
                ++c[digit_range + (diff >> digit_bits)];
            });
            std::copy_n(both.begin(), digit_range, low.begin());
            std::copy_n(both.begin() + digit_range, digit_range, high.begin());
        }
    }

    // Calls count(c, diff) for every pair, c being `width` counters of the thread's own, and
    // adds them all into `into`.
    template <typename Count>
    void count_pairs(std::size_t width, Edge* into, const Count& count) const {
        const std::int64_t pieces = table_shares(grid_.rows());
        if (pieces <= 1) {
            grid_.for_each_pair(px_, [&](std::int64_t, std::uint32_t diff) { count(into, diff); }, poll_);
            return;
        }
        std::vector<Edge> tables(static_cast<std::size_t>(pieces) * width);
        pool_.ranges(grid_.rows(), pieces, poll_, [&](std::int64_t k, std::int64_t first, std::int64_t last, const Poll& poll) {
            Edge* const c = tables.data() + static_cast<std::size_t>(k) * width;
            grid_.for_each_pair(px_, [&](std::int64_t, std::uint32_t diff) { count(c, diff); }, poll, first, last);
        });
        for (std::int64_t k = 0; k < pieces; ++k) {
            for (std::size_t i = 0; i < width; ++i) into[i] += tables[static_cast<std::size_t>(k) * width + i];
        }
    }

    // How many shares a pass is cut into that keeps a table of digit_range counters for each,
    // at most one a thread and one a unit (a row, or a slice): unless tests force smaller
    // shares, each of at least 4 * digit_range pixels, below which clearing and adding up
    // the tables would cost more than the share saves, and of 2^15, below which starting a
    // thread would.
    std::int64_t table_shares(std::int64_t units) const {
        const std::int64_t forced = forced_share.load(std::memory_order_relaxed);
        const std::int64_t least = forced > 0 ? forced : std::max<std::int64_t>(4 * digit_range, 1 << 15);
        return std::max<std::int64_t>(1, std::min({std::int64_t{pool_.threads()}, units, grid_.pixels() / least}));
    }

    // Turns the first n counts into the places where each starts; returns their sum.
    static std::uint64_t starts(Counts& counts, std::size_t n) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += std::exchange(counts[i], static_cast<Edge>(sum));
        return sum;
    }
};

}  // namespace qor_srm
