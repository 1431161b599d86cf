// The region-merging engine: one implementation for images and volumes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "edge_order.hpp"
#include "grid.hpp"
#include "merge_test.hpp"
#include "partition.hpp"
#include "poll.hpp"
#include "working_memory.hpp"

namespace qor_srm {

// The largest value * size of a region of equal 32-bit pixels that is joined without the
// sweep's arithmetic: 2^53, or less so that tests can take the way around on small grids.
inline std::atomic<std::uint64_t> exact_join_limit{std::uint64_t{1} << 53};

// Segments the N pixels of type T at img_ptr (C order, laid out by grid, each of
// grid.channels values side by side) into regions.  Between calls only the partition lives:
// a label per pixel and a mean per region and channel; the per-pixel means and the ordered
// pairs exist while segment() runs.
template <typename T, int D>
class SRM {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                  std::is_same_v<T, std::uint32_t>);

public:
    virtual ~SRM() = default;
    SRM(const SRM&) = delete;
    SRM& operator=(const SRM&) = delete;

    // Recomputes the regions from the pixels as they are now.  Pixels are indexed in 32
    // bits while their count fits, pairs while every edge index fits: the largest is
    // edge_slots() - 1, so a 1024^3 volume still has 32-bit edges.
    void segment(const Poll& poll = {}) {
        if (inside_ != nullptr) return segment_sized<true>(poll);
        segment_sized<false>(poll);
    }

    // The number of regions: 0 before the first segment(), N after a failed one.
    std::int64_t region_count() const { return partition.regions(); }

    // After the merge sweep, a second pass over the same pairs in the same order joins the
    // regions of a pair, untested, while either has fewer than min_size pixels; 0 and 1
    // leave the sweep's regions as they are.
    void set_min_size(std::int64_t min_size) { min_size_ = min_size; }

    // Restricts the segmentation to the pixels whose byte in `inside` (one a pixel, C order,
    // held by the caller while the instance lives) is not 0.  The others take part in no
    // merge and get label 0; no region counts them.  nullptr segments every pixel.
    void set_inside(const std::uint8_t* inside) { inside_ = inside; }

protected:
    template <bool Masked>
    void segment_sized(const Poll& poll) {
        const bool narrow_edges = grid.edge_slots() - 1 <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
        if (wide_labels(pixels())) {
            segment_with<std::int64_t, std::uint64_t, Masked>(poll);
        } else if (narrow_edges) {
            segment_with<std::int32_t, std::uint32_t, Masked>(poll);
        } else {
            segment_with<std::int32_t, std::uint64_t, Masked>(poll);
        }
    }

    // A segment() that does not finish, for want of memory or because poll threw, leaves
    // every pixel a region of its own, so the result then equals the input.
    template <typename Node, typename Edge, bool Masked>
    void segment_with(const Poll& poll) {
        try {
            run<Node, Edge, Masked>(poll);
        } catch (...) {
            partition.keep_failed(img_ptr);
            throw;
        }
    }

    // bound_pixels, when given, is the pixel count the merge bound is computed for, in place
    // of the grid's own: a block of a larger grid then merges as that grid's bound says.
    // levels, when given, is the number of values the pixels can take, in place of 2^bits.
    // max_bound_size, when given, is the region size beyond which the bound stops shrinking.
    // counted_levels, when given, caps the levels the bound's count term counts (MergeTest).
    SRM(double Q, const Grid<D>& extents, const T* block, std::int64_t bound_pixels = 0, std::uint64_t levels = 0,
        std::int64_t max_bound_size = 0, std::uint64_t counted_levels = 0)
        : grid(extents), img_ptr(block),
          test(Q, Levels{levels > 0 ? levels : std::uint64_t{1} << (8 * sizeof(T))},
               bound_pixels > 0 ? bound_pixels : extents.pixels(), max_bound_size, Levels{counted_levels}),
          partition(extents.pixels(), extents.channels) {}

    const Grid<D> grid;
    const T* const img_ptr;
    const MergeTest test;
    Partition<T> partition;
    std::int64_t min_size_ = 0;
    const std::uint8_t* inside_ = nullptr;

    std::int64_t pixels() const { return grid.pixels(); }

    // Every pixel's region mean as a pixel value, into out (N values, C order).
    void write_result(T* out) const { partition.write_means(out, img_ptr); }

    template <typename Label>
    void write_labels(Label* out) const { partition.write_labels(out); }

private:
    // Union-find over pixels.  link[i] >= 0 points i to a smaller pixel of its region;
    // link[i] < 0 marks a root, and -link[i] is its region's size.  A region's root is
    // always its smallest pixel, so every link points to a smaller index.
    template <typename Node>
    static Node find_root(Node* link, Node i) {
        while (link[i] >= 0) {
            const Node up = link[link[i]];
            if (up < 0) return link[i];
            link[i] = up;  // path halving: the root, the smallest index, is unchanged
            i = up;
        }
        return i;
    }

    using Index = std::uint64_t;

    // The sweep meets pixels in difference order, so whether a pixel is a root, points
    // at one, or sits deeper is random to the branch predictor, which then misses on
    // nearly every pair.  Two levels are resolved by conditional moves instead, the rare
    // deeper pixel by the loop, and the pixel is then linked to its root directly (the
    // root is still the region's smallest pixel).  Pixels are handled as unsigned 64-bit
    // indices: a 32-bit link loaded or moved that way is already zero-extended, where a
    // signed one would need a sign extension before every load it addresses.
    template <typename Node>
    static Node find_root_flat(Node* link, Node i) {
        const Index at = index(i);
        const Node l0 = link[at];
        Index r = if_negative(l0, at, index(l0));
        const Node l1 = link[r];
        r = if_negative(l1, r, index(l1));
        if (link[r] >= 0) [[unlikely]] r = index(find_deep_root(link, static_cast<Node>(r)));
        link[at] = static_cast<Node>(if_negative(l0, index(l0), r));
        return static_cast<Node>(r);
    }

    template <typename Node>
    [[gnu::noinline]] static Node find_deep_root(Node* link, Node i) { return find_root(link, i); }

    // A node's bits as an index (a negative link keeps its bits and converts back).
    template <typename Node>
    static Index index(Node x) { return static_cast<std::make_unsigned_t<Node>>(x); }

    // x < 0 ? a : b without a branch.  Compilers turn every portable form of it back
    // into a branch here, so on x86-64 it is spelt out as a conditional move, of 32 bits
    // for 32-bit nodes, which also clears the upper half.
    template <typename Node>
    static Index if_negative(Node x, Index a, Index b) {
#if defined(__GNUC__) && defined(__x86_64__)
        if constexpr (sizeof(Node) == 4) {
            asm("test %k1, %k1\n\tcmovs %k2, %k0" : "+r"(b) : "r"(x), "r"(a) : "cc");
        } else {
            asm("test %1, %1\n\tcmovs %2, %0" : "+r"(b) : "r"(x), "r"(a) : "cc");
        }
        return b;
#else
        const Index negative = static_cast<Index>(static_cast<std::int64_t>(x >> (8 * sizeof(Node) - 1)));
        return (a & negative) | (b & ~negative);
#endif
    }

    // The links of the union-find are the partition's labels array, which the end of the
    // sweep turns back into labels.  The pairs come in runs, each swept as it comes.
    // 32-bit pixels make the means only when the first run comes, as sorting it may need a
    // scratch list as long as its pairs: a grid in one run never holds both.  Where two
    // regions of equal means always merge, the pairs of equal pixels are joined while the
    // pairs are counted (join_equal).
    //
    // A masked grid sorts all its pairs as an unmasked one does, but a pair with an outside
    // pixel never joins anything: an outside pixel stays a region of its own, and the root
    // of its region is that pixel.  Its pairs with equal pixels are not joined early: the
    // masked sweep takes every pair in turn.
    template <typename Node, typename Edge, bool Masked>
    void run(const Poll& poll) {
        WorkingArray<Node> link = partition.template take_labels<Node>();
        WorkingArray<double> mean;
        TermTable term(test, pixels());
        const std::uint8_t* const inside = inside_;
        const auto close = [&](Node* at, double* means, Node a, Node b) {
            if constexpr (Masked) {
                if (!(inside[index(a)] && inside[index(b)])) return;
            }
            merge_if_close(at, means, term, a, b);
        };
        const EdgeOrder<T, D, Edge> order(img_ptr, grid, poll, pairs_at_once<Edge>());
        if (!Masked && test.equal_means_merge(pixels())) {
            link.assign(static_cast<std::size_t>(pixels()), Node{-1});
            try {
                const auto offset = grid.partner_offset();
                order.sweep([&](const Edge* pairs, std::size_t n) {
                    if (mean.empty()) init_joined_means(link, mean);
                    merge_regions(pairs, n, link, mean, close, poll);
                }, [at = link.data(), &offset](int d, std::int64_t first, const std::int32_t* equal, std::int64_t k) {
                    join_equal(at, d, static_cast<Node>(first), static_cast<Node>(offset[d]), equal, k);
                });
                if (mean.empty()) init_joined_means(link, mean);
                // Pairs of equal pixels are in one region already.
                absorb_small<false>(order, link, mean, poll, [](int, std::int64_t, const std::int32_t*, std::int64_t) {});
                partition.finish(link, mean);
                return;
            } catch (const InexactJoin&) {
                WorkingArray<double>().swap(mean);
            }
        }
        bool made = sizeof(T) < 4;
        if (made) {
            init_regions(link, mean);
        } else {
            WorkingArray<Node>().swap(link);
        }
        order.sweep([&](const Edge* pairs, std::size_t n) {
            if (!made) init_regions(link, mean);
            made = true;
            merge_regions(pairs, n, link, mean, close, poll);
        });
        if (!made) init_regions(link, mean);
        absorb_small<Masked>(order, link, mean, poll, nullptr);
        partition.finish(link, mean, Masked ? inside : nullptr);
    }

    // Joining equal pixels without the sweep's arithmetic leaves each region the mean of its
    // value; the sweep computes value * size_b + value * size_a, then divides by the size,
    // which gives the value exactly while value * size stays within the 2^53 integers that
    // doubles hold.  8- and 16-bit pixels always do; 32-bit ones are checked, region by
    // region, and a grid where one does not is segmented again without the join.
    struct InexactJoin {};

    template <typename Node>
    void init_joined_means(const WorkingArray<Node>& link, WorkingArray<double>& mean) const {
        if constexpr (sizeof(T) == 4) {
            const std::int64_t channels = grid.channels;
            for (std::size_t i = 0; i < link.size(); ++i) {
                if (link[i] >= -1) continue;  // not a root, or a region of one pixel
                T value = 0;
                for (std::int64_t c = 0; c < channels; ++c) value = std::max(value, img_ptr[i * channels + c]);
                const std::uint64_t limit = exact_join_limit.load(std::memory_order_relaxed);
                if (std::uint64_t{value} * static_cast<std::uint64_t>(-std::int64_t{link[i]}) > limit) {
                    throw InexactJoin{};
                }
            }
        }
        const std::size_t values = link.size() * static_cast<std::size_t>(grid.channels);
        mean.resize(values);
        for (std::size_t i = 0; i < values; ++i) mean[i] = static_cast<double>(img_ptr[i]);
    }

    // The min_size pass: the order once more, each pair joining its two regions while either
    // is smaller than min_size.  Once no region is, the pairs left change nothing.
    // Outside pixels, regions of their own, are neither joined nor counted as small.
    template <bool Masked, typename Node, typename Edge, typename JoinEqual>
    void absorb_small(const EdgeOrder<T, D, Edge>& order, WorkingArray<Node>& link, WorkingArray<double>& mean,
                      const Poll& poll, JoinEqual skip_equal) const {
        if (min_size_ <= 1) return;
        const Node* const at = link.data();
        const std::uint8_t* const inside = inside_;
        std::int64_t small = 0;
        for (std::size_t i = 0; i < link.size(); ++i) {
            small += at[i] < 0 && -std::int64_t{at[i]} < min_size_ && (!Masked || inside[i]);
        }
        const auto join = [&](Node* links, double* means, Node a, Node b) {
            if constexpr (Masked) {
                if (!(inside[index(a)] && inside[index(b)])) return;
            }
            join_if_small(links, means, a, b, small);
        };
        order.sweep([&](const Edge* pairs, std::size_t n) {
            if (small > 0) merge_regions(pairs, n, link, mean, join, poll);
        }, skip_equal);
    }

    // How many pairs are held at once.  Each run beyond the first costs a pass over the
    // pixels, about a tenth of the time a grid of up to 2^24 pixels takes in all, so those
    // hold all their pairs at once.  In larger ones the links and means take 12 bytes a
    // pixel, and the pairs get what is left of 16 bytes a voxel or 14 a pixel, less a
    // margin for the counters and the partition's own.
    template <typename Edge>
    std::uint64_t pairs_at_once() const {
        if (const std::uint64_t forced = forced_pairs_at_once.load(std::memory_order_relaxed)) return forced;
        const auto n = static_cast<std::uint64_t>(pixels());
        if (n <= std::uint64_t{1} << 24) return std::numeric_limits<std::uint64_t>::max();
        return (D == 3 ? n * 7 / 2 : n * 3 / 2) / sizeof(Edge);
    }

    // Every pixel a region of its own: a root of size 1 whose means are its values.
    template <typename Node>
    void init_regions(WorkingArray<Node>& link, WorkingArray<double>& mean) const {
        const auto n = static_cast<std::size_t>(pixels());
        const std::size_t values = n * static_cast<std::size_t>(grid.channels);
        link.assign(n, Node{-1});
        mean.resize(values);
        for (std::size_t i = 0; i < values; ++i) mean[i] = static_cast<double>(img_ptr[i]);
    }

    // Pairs of equal 8- or 16-bit pixels come first in the sweep, and before any other
    // merge every region is of one value: its mean is that value exactly (value times size
    // stays below 2^53), the test compares equal means, and when such tests always pass
    // those pairs simply join the regions of equal pixels.  Doing that while the pairs are
    // counted spares sorting and testing half the pairs of a smooth image.  The outcome,
    // each region's smallest pixel, size and mean, does not depend on the order of the
    // joins, which lets each direction use what the counting order guarantees: pairs
    // along a row come in runs, whose root is known from the pair before, and the
    // partner one row (2D) or one slice (3D) further on has not been joined to anything
    // yet.  Gets the k pairs of pixels first + at[j] and their partners along d.
    template <typename Node>
    static void join_equal(Node* link, int d, Node first, Node offset, const std::int32_t* at, std::int64_t k) {
        if (d == 0) {
            Node run_root = 0;
            std::int32_t last = -2;
            for (std::int64_t j = 0; j < k; ++j) {
                const Node p = first + at[j];
                const Node a = at[j] == last + 1 ? run_root : find_root(link, p);
                run_root = join_roots(link, a, find_root(link, static_cast<Node>(p + 1)));
                last = at[j];
            }
        } else if (d == D - 1) {
            for (std::int64_t j = 0; j < k; ++j) {
                const Node p = first + at[j];
                const Node a = find_root(link, p);
                link[p + offset] = a;
                --link[a];
            }
        } else {
            for (std::int64_t j = 0; j < k; ++j) {
                const Node p = first + at[j];
                join_roots(link, find_root(link, p), find_root(link, static_cast<Node>(p + offset)));
            }
        }
    }

    // Makes roots a and b one region unless they are one already; returns its root.
    template <typename Node>
    static Node join_roots(Node* link, Node a, Node b) {
        return a == b ? a : unite(link, a, b, static_cast<Node>(-(link[a] + link[b])));
    }

    // Makes roots a and b one region of `size` pixels, whose root stays the smaller of the
    // two; returns that root.
    template <typename Node>
    static Node unite(Node* link, Node a, Node b, Node size) {
        const Node keep = std::min(a, b);
        link[keep] = -size;
        link[std::max(a, b)] = keep;
        return keep;
    }

    // One sweep over the pairs in (difference, edge index) order, calling merge(link, means,
    // a, b) with the roots of the pixels of every pair that joins two regions; a merge takes
    // effect at once for every later pair.  Most pairs join two pixels of one region
    // already, and which ones is random to the branch predictor.  So each block of pairs is
    // screened first, without a branch, keeping the roots of the pairs that join two
    // regions, and only those are then handed over in turn.  Screening ahead is sound
    // because regions only grow: a pair within one region stays so.
    template <typename Node, typename Edge, typename Merge>
    void merge_regions(const Edge* const pair, const std::size_t pairs, WorkingArray<Node>& links,
                       WorkingArray<double>& mean, const Merge& merge, const Poll& poll) const {
        const auto offset = grid.partner_offset();
        const std::int64_t channels = grid.channels;
        // Raw views, so that the sweep keeps them in registers across its stores.
        double* const means = mean.data();
        Node* const link = links.data();
        // Pairs come in difference order, scattered over the image: fetch the nodes of a
        // pair well ahead, or the sweep waits on memory at every pair.  The screening has
        // no branch to mispredict, so fetches that far ahead are not thrown away.  A mean
        // is read only at a root.  In an image a quarter of the pixels looked up are roots
        // themselves, so their means are fetched with their links; in a volume six in
        // seven are not, and those fetches would mostly bring lines never read, so there
        // the means of the roots are fetched once found, a block before they are tested.
        // Images of 16- and 32-bit pixels take the volumes' way: with few equal pairs joined
        // beforehand, nearly every pair is swept, and of 2048² noisy pixels of distinct
        // values the fetches with the links made the sweep a quarter slower.
        constexpr bool means_with_links = D == 2 && sizeof(T) == 1;
        constexpr std::size_t ahead = 32;
        constexpr std::size_t block = 64;
        std::array<Node, block> root_a, root_b;
        for (std::size_t first = 0; first < pairs; first += block) {
            if (first % std::size_t{poll_interval} == 0 && poll) poll();
            const std::size_t end = std::min(pairs, first + block);
            std::size_t kept = 0;
            for (std::size_t i = first; i < end; ++i) {
                if (i + ahead < pairs) {
                    const Edge f = pair[i + ahead];
                    const std::int64_t fp = Grid<D>::lower_pixel(f);
                    const std::int64_t fq = fp + offset[Grid<D>::direction(f)];
                    prefetch(link + fp);
                    prefetch(link + fq);
                    if constexpr (means_with_links) {
                        prefetch(means + fp * channels);
                        prefetch(means + fq * channels);
                    }
                }
                const Edge e = pair[i];
                const Node p = static_cast<Node>(Grid<D>::lower_pixel(e));
                root_a[kept] = find_root_flat(link, p);
                root_b[kept] = find_root_flat(link, static_cast<Node>(p + offset[Grid<D>::direction(e)]));
                if constexpr (!means_with_links) {
                    prefetch(means + index(root_a[kept]) * channels);
                    prefetch(means + index(root_b[kept]) * channels);
                }
                kept += root_a[kept] != root_b[kept];
            }
            for (std::size_t j = 0; j < kept; ++j) merge(link, means, root_a[j], root_b[j]);
        }
    }

    // Roots a and b as they are now: a merge earlier in the block may have joined either
    // region to another since they were found.  False when they are one region by now.
    template <typename Node>
    static bool still_apart(Node* link, Node& a, Node& b) {
        if ((link[a] & link[b]) >= 0) [[unlikely]] {  // not both still roots
            a = find_root(link, a);
            b = find_root(link, b);
            return a != b;
        }
        return true;
    }

    // Merges the regions of roots a and b if the test lets them: every channel must pass.
    template <typename Node>
    void merge_if_close(Node* link, double* means, TermTable& term, Node a, Node b) const {
        if (!still_apart(link, a, b)) return;
        const Node size_a = -link[a];
        const Node size_b = -link[b];
        const std::int64_t channels = grid.channels;
        if (channels == 1) {
            if (!test.passes(means[a], means[b], term(size_a), term(size_b))) return;
        } else {
            const double term_a = term(size_a);
            const double term_b = term(size_b);
            const double* const mean_a = means + index(a) * channels;
            const double* const mean_b = means + index(b) * channels;
            for (std::int64_t c = 0; c < channels; ++c) {
                if (!test.passes(mean_a[c], mean_b[c], term_a, term_b)) return;
            }
        }
        unite_means(link, means, a, b, size_a, size_b);
    }

    // Joins the regions of roots a and b, untested, if either has fewer than min_size
    // pixels; `small` counts the regions that do.
    template <typename Node>
    void join_if_small(Node* link, double* means, Node a, Node b, std::int64_t& small) const {
        if (!still_apart(link, a, b)) return;
        const Node size_a = -link[a];
        const Node size_b = -link[b];
        if (size_a >= min_size_ && size_b >= min_size_) return;
        small -= (size_a < min_size_) + (size_b < min_size_) - (size_a + size_b < min_size_);
        unite_means(link, means, a, b, size_a, size_b);
    }

    // Makes roots a and b one region, whose mean in each channel is the size-weighted mean
    // of theirs.
    template <typename Node>
    void unite_means(Node* link, double* means, Node a, Node b, Node size_a, Node size_b) const {
        const Node size = size_a + size_b;
        const std::int64_t channels = grid.channels;
        double* const mean_a = means + index(a) * channels;
        double* const mean_b = means + index(b) * channels;
        double* const kept = means + index(unite(link, a, b, size)) * channels;
        for (std::int64_t c = 0; c < channels; ++c) {
            kept[c] = (mean_b[c] * static_cast<double>(size_b) + mean_a[c] * static_cast<double>(size_a)) /
                      static_cast<double>(size);
        }
    }
};

}  // namespace qor_srm
