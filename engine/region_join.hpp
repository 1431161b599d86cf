// Joins the regions of a grid segmented chunk by chunk into regions of the whole grid.
//
// Each chunk was segmented on its own with the merge bound of the whole grid, so the pairs
// that cross a face between two chunks were never swept.  Here they are, as the engine
// sweeps pairs: in ascending (difference, edge index) order of the whole grid, each pair
// testing the two regions that hold it as they stand after the joins before it, with the
// engine's MergeTest, step for step, so that one decision never differs from the engine's
// on the same regions.  A second pass then gives the smallest regions to a neighbour, and a
// last one numbers the joined regions by their first pixel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "merge_test.hpp"

namespace qor_srm {

// Neighbour pairs as parallel arrays: each pair's edge index in the whole grid, its
// difference (the largest over the channels), and the regions of its lower and upper
// pixel, as indices into the region table.
struct RegionPairs {
    std::span<const std::uint64_t> edge;
    std::span<const std::uint32_t> diff;
    std::span<const std::int64_t> lower;
    std::span<const std::int64_t> upper;

    std::size_t size() const { return edge.size(); }
};

class RegionJoin {
public:
    // sizes: pixels per region; means: `channels` means per region, region by region, in
    // the engine's pixel space; bits: of the pixel type; pixels: N of the whole grid;
    // max_bound_size: the engine's cap on the sizes of the bound, 0 for none.
    RegionJoin(double Q, int bits, std::int64_t pixels, std::span<const std::int64_t> sizes,
               std::span<const double> means, int channels, std::int64_t max_bound_size = 0)
        : test_(Q, bits, pixels, max_bound_size), term_(test_, pixels), channels_(channels),
          link_(sizes.size()), mean_(means.begin(), means.end()) {
        if (channels < 1 || means.size() != sizes.size() * static_cast<std::size_t>(channels))
            throw std::invalid_argument("means must hold one row of `channels` means per region");
        for (std::size_t r = 0; r < sizes.size(); ++r) {
            if (sizes[r] < 1) throw std::invalid_argument("every region must hold at least one pixel");
            link_[r] = -sizes[r];
        }
    }

    RegionJoin(const RegionJoin&) = delete;
    RegionJoin& operator=(const RegionJoin&) = delete;

    // Merges the regions of each pair whose test passes, in (difference, edge index) order;
    // the merged region's means are weighted by size as in the engine, a the lower pixel's.
    void join(const RegionPairs& pairs) {
        for (const Ordered& o : ordered(pairs)) {
            const std::int64_t a = find(pairs.lower[o.index()]);
            const std::int64_t b = find(pairs.upper[o.index()]);
            if (a == b) continue;
            const std::int64_t size_a = -link_[a];
            const std::int64_t size_b = -link_[b];
            if (!close(a, b, size_a, size_b)) continue;
            const std::int64_t size = size_a + size_b;
            const std::int64_t keep = unite(a, b, size);
            for (int c = 0; c < channels_; ++c) {
                const double mean_a = mean_[at(a, c)];
                const double mean_b = mean_[at(b, c)];
                mean_[at(keep, c)] = (mean_b * static_cast<double>(size_b) + mean_a * static_cast<double>(size_a)) /
                                     static_cast<double>(size);
            }
        }
    }

    // The second pass over pairs, once the joins are done: merges the regions of a pair
    // whenever either holds fewer than min_size pixels.  `faces` and `inner` together are
    // every pair that touches a region smaller than min_size when the pass starts (others
    // may come too); they are taken as one sequence in (difference, edge index) order.
    // Only sizes decide here, so the means are left as the joins made them.
    void absorb_small(const RegionPairs& faces, const RegionPairs& inner, std::int64_t min_size) {
        if (min_size <= 1) return;
        const std::vector<Ordered> f = ordered(faces);
        const std::vector<Ordered> g = ordered(inner);
        std::size_t i = 0, j = 0;
        while (i < f.size() || j < g.size()) {
            const bool from_faces = j == g.size() || (i < f.size() && f[i] < g[j]);
            const RegionPairs& pairs = from_faces ? faces : inner;
            const std::size_t k = from_faces ? f[i++].index() : g[j++].index();
            const std::int64_t a = find(pairs.lower[k]);
            const std::int64_t b = find(pairs.upper[k]);
            if (a == b) continue;
            if (-link_[a] < min_size || -link_[b] < min_size) unite(a, b, -(link_[a] + link_[b]));
        }
    }

    // Writes every region's label: the joined regions numbered 1, 2, ... in the order of
    // their first pixel, given each region's first pixel in the whole grid's C order.
    void number(std::span<const std::int64_t> first, std::span<std::int64_t> labels) {
        const std::size_t n = link_.size();
        if (first.size() != n || labels.size() != n)
            throw std::invalid_argument("first and labels must hold one value per region");
        std::vector<std::int64_t> earliest(n, std::numeric_limits<std::int64_t>::max());
        for (std::size_t r = 0; r < n; ++r) {
            std::int64_t& e = earliest[static_cast<std::size_t>(find(static_cast<std::int64_t>(r)))];
            e = std::min(e, first[r]);
        }
        std::vector<std::int64_t> roots;
        for (std::size_t r = 0; r < n; ++r) {
            if (link_[r] < 0) roots.push_back(static_cast<std::int64_t>(r));
        }
        std::sort(roots.begin(), roots.end(), [&](std::int64_t a, std::int64_t b) {
            return earliest[static_cast<std::size_t>(a)] < earliest[static_cast<std::size_t>(b)];
        });
        // earliest[] of a root becomes its label; every region then reads its root's.
        for (std::size_t k = 0; k < roots.size(); ++k) earliest[static_cast<std::size_t>(roots[k])] = static_cast<std::int64_t>(k + 1);
        for (std::size_t r = 0; r < n; ++r) labels[r] = earliest[static_cast<std::size_t>(find(static_cast<std::int64_t>(r)))];
    }

    // Checks that every pair names two regions of the table.
    void check(const RegionPairs& pairs) const {
        if (pairs.diff.size() != pairs.size() || pairs.lower.size() != pairs.size() || pairs.upper.size() != pairs.size())
            throw std::invalid_argument("the arrays of a pair list must be of one length");
        const auto regions = static_cast<std::int64_t>(link_.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (pairs.lower[k] < 0 || pairs.lower[k] >= regions || pairs.upper[k] < 0 || pairs.upper[k] >= regions)
                throw std::out_of_range("a pair names a region outside the table");
        }
    }

private:
    // A pair's place in the order: its difference above its position in the list, and its
    // edge index.  Edge indices name pairs, so no two compare equal and the position never
    // decides; it merely rides along, in 32 bits.
    struct Ordered {
        std::uint64_t diff_index;
        std::uint64_t edge;

        std::size_t index() const { return static_cast<std::size_t>(diff_index & 0xffffffffu); }
        bool operator<(const Ordered& o) const {
            const std::uint64_t d = diff_index >> 32, od = o.diff_index >> 32;
            return d != od ? d < od : edge < o.edge;
        }
    };

    static std::vector<Ordered> ordered(const RegionPairs& pairs) {
        if (pairs.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("more than 2**32 - 1 pairs to join at once");
        std::vector<Ordered> out(pairs.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) out[k] = {(std::uint64_t{pairs.diff[k]} << 32) | k, pairs.edge[k]};
        std::sort(out.begin(), out.end());
        return out;
    }

    std::size_t at(std::int64_t region, int channel) const {
        return static_cast<std::size_t>(region) * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(channel);
    }

    // Every channel must pass the test, each with the regions' sizes.
    bool close(std::int64_t a, std::int64_t b, std::int64_t size_a, std::int64_t size_b) {
        const double term_a = term_(size_a);
        const double term_b = term_(size_b);
        for (int c = 0; c < channels_; ++c) {
            if (!test_.passes(mean_[at(a, c)], mean_[at(b, c)], term_a, term_b)) return false;
        }
        return true;
    }

    // link_[r] < 0 marks a root, -link_[r] its region's size; otherwise it points to a
    // smaller region of the same joined region, so a root is its smallest member.
    std::int64_t find(std::int64_t r) {
        while (link_[r] >= 0) {
            const std::int64_t up = link_[link_[r]];
            if (up < 0) return link_[r];
            link_[r] = up;
            r = up;
        }
        return r;
    }

    std::int64_t unite(std::int64_t a, std::int64_t b, std::int64_t size) {
        const std::int64_t keep = std::min(a, b);
        link_[keep] = -size;
        link_[std::max(a, b)] = keep;
        return keep;
    }

    const MergeTest test_;
    TermTable term_;  // reads test_, declared before it
    const int channels_;
    std::vector<std::int64_t> link_;
    std::vector<double> mean_;
};

// The whole join: the face pairs swept with the merge test, then, for min_size, the
// second pass over the face pairs and the `inner` pairs of the chunks; labels[r] gets the
// label of region r.  max_bound_size is the chunks' cap on the sizes of the bound.
inline void join_regions(double Q, int bits, std::int64_t pixels, std::span<const std::int64_t> sizes,
                         std::span<const double> means, int channels, std::span<const std::int64_t> first,
                         const RegionPairs& faces, const RegionPairs& inner, std::int64_t min_size,
                         std::span<std::int64_t> labels, std::int64_t max_bound_size = 0) {
    if (bits != 8 && bits != 16 && bits != 32) throw std::invalid_argument("bits must be 8, 16 or 32");
    RegionJoin join(Q, bits, pixels, sizes, means, channels, max_bound_size);
    join.check(faces);
    join.check(inner);
    join.join(faces);
    join.absorb_small(faces, inner, min_size);
    join.number(first, labels);
}

}  // namespace qor_srm
