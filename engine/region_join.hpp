// Joins the regions of a grid segmented chunk by chunk into regions of the whole grid.
//
// Each chunk was segmented on its own, with the merge bound of the whole grid and a margin
// of its neighbours' pixels around it, and its regions cut back to the chunk.  Two regions
// that meet across a face are one where both chunks' segmentations, each of which saw the
// pixels on both sides of the face, put the two pixels of a face pair in one region, and
// where the two regions' pixels on the face pass the merge test: a soft rim that one chunk
// gives the ground and the other an object agrees on a pair, but the object's face and the
// ground's do not pass.  The joins are that relation made transitive, so their order does
// not matter.  A second pass then gives the smallest regions to a neighbour, as the
// engine's does, and a last one numbers the joined regions by their first pixel.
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

// What two regions joined across a face hold on it: per entry the pixels of each on its
// side of the face and their sums per channel (`channels` a row), of the values the chunks
// were segmented with.
struct FaceStatistics {
    std::span<const std::int64_t> lower_count;
    std::span<const std::int64_t> lower_sum;
    std::span<const std::int64_t> upper_count;
    std::span<const std::int64_t> upper_sum;
    std::size_t channels;

    // Whether entry k passes the merge test, every channel alike, on the means of its two
    // sides' pixels at the face and with their counts as sizes.
    bool passes(const MergeTest& test, std::size_t k) const {
        const double term_a = test.term(lower_count[k]);
        const double term_b = test.term(upper_count[k]);
        for (std::size_t c = 0; c < channels; ++c) {
            const double mean_a = static_cast<double>(lower_sum[k * channels + c]) / static_cast<double>(lower_count[k]);
            const double mean_b = static_cast<double>(upper_sum[k * channels + c]) / static_cast<double>(upper_count[k]);
            if (!test.passes(mean_a, mean_b, term_a, term_b)) return false;
        }
        return true;
    }

    void check(std::size_t entries) const {
        if (lower_count.size() != entries || upper_count.size() != entries || lower_sum.size() != entries * channels ||
            upper_sum.size() != entries * channels)
            throw std::invalid_argument("the face statistics must hold one row per joined pair");
        for (std::size_t k = 0; k < entries; ++k) {
            if (lower_count[k] < 1 || upper_count[k] < 1)
                throw std::invalid_argument("every region joined at a face must hold a pixel on it");
        }
    }
};

class RegionJoin {
public:
    // sizes: pixels per region.
    explicit RegionJoin(std::span<const std::int64_t> sizes) : link_(sizes.size()) {
        for (std::size_t r = 0; r < sizes.size(); ++r) {
            if (sizes[r] < 1) throw std::invalid_argument("every region must hold at least one pixel");
            link_[r] = -sizes[r];
        }
    }

    RegionJoin(const RegionJoin&) = delete;
    RegionJoin& operator=(const RegionJoin&) = delete;

    // Makes lower[k] and upper[k] one region, for every k whose face statistics pass the
    // test (every k without them).
    void join(std::span<const std::int64_t> lower, std::span<const std::int64_t> upper,
              const FaceStatistics* face = nullptr, const MergeTest* test = nullptr) {
        for (std::size_t k = 0; k < lower.size(); ++k) {
            if (face && !face->passes(*test, k)) continue;
            const std::int64_t a = find(lower[k]);
            const std::int64_t b = find(upper[k]);
            if (a != b) unite(a, b, -(link_[a] + link_[b]));
        }
    }

    // The second pass over pairs, once the joins are done: merges the regions of a pair
    // whenever either holds fewer than min_size pixels, in (difference, edge index) order.
    // `pairs` must hold every pair that touches a region smaller than min_size when the
    // pass starts (others may come too).
    void absorb_small(const RegionPairs& pairs, std::int64_t min_size) {
        if (min_size <= 1) return;
        for (const Ordered& o : ordered(pairs)) {
            const std::int64_t a = find(pairs.lower[o.index()]);
            const std::int64_t b = find(pairs.upper[o.index()]);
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

    // Checks that every entry names a region of the table.
    void check(std::span<const std::int64_t> regions) const {
        const auto count = static_cast<std::int64_t>(link_.size());
        for (const std::int64_t r : regions) {
            if (r < 0 || r >= count) throw std::out_of_range("a pair names a region outside the table");
        }
    }

    void check(const RegionPairs& pairs) const {
        if (pairs.diff.size() != pairs.size() || pairs.lower.size() != pairs.size() || pairs.upper.size() != pairs.size())
            throw std::invalid_argument("the arrays of a pair list must be of one length");
        check(pairs.lower);
        check(pairs.upper);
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

    std::vector<std::int64_t> link_;
};

// Gives each connected piece of each region of a labelled grid (C order, extents as given,
// neighbours along the axes) its own label, numbered 1, 2, ... by its first pixel.  A
// region cut back from a larger grid may fall apart where it ran outside; the engine's own
// regions are connected, and keep their numbering here.
inline void connected_pieces(std::span<const std::int64_t> labels, std::span<const std::int64_t> extents,
                             std::span<std::int64_t> pieces) {
    std::int64_t n = 1;
    for (const std::int64_t e : extents) n *= e;
    if (static_cast<std::size_t>(n) != labels.size() || pieces.size() != labels.size())
        throw std::invalid_argument("labels and pieces must hold one value per pixel of the extents");
    // link[i] points to a smaller pixel of i's piece, or to i itself at its root, the piece's
    // smallest pixel: the first a scan in C order meets.
    std::vector<std::int64_t> link(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) link[static_cast<std::size_t>(i)] = i;
    const auto root = [&](std::int64_t i) {
        while (link[static_cast<std::size_t>(i)] != i) {
            const std::int64_t up = link[static_cast<std::size_t>(link[static_cast<std::size_t>(i)])];
            link[static_cast<std::size_t>(i)] = up;
            i = up;
        }
        return i;
    };
    std::int64_t stride = 1;
    for (std::size_t axis = extents.size(); axis-- > 0;) {
        const std::int64_t extent = extents[axis];
        for (std::int64_t i = 0; i < n; ++i) {
            if ((i / stride) % extent == extent - 1) continue;
            const std::int64_t j = i + stride;
            if (labels[static_cast<std::size_t>(i)] != labels[static_cast<std::size_t>(j)]) continue;
            const std::int64_t a = root(i), b = root(j);
            if (a != b) link[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
        }
        stride *= extent;
    }
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t r = root(i);
        pieces[static_cast<std::size_t>(i)] = r == i ? ++count : pieces[static_cast<std::size_t>(r)];
    }
}

// The whole join: the regions of each (lower, upper) entry of `joined` made one (with face
// statistics and a test, those that pass it), then, for min_size, the second pass over
// `pairs`; labels[r] gets the label of region r.
inline void join_regions(std::span<const std::int64_t> sizes, std::span<const std::int64_t> first,
                         std::span<const std::int64_t> lower, std::span<const std::int64_t> upper,
                         const RegionPairs& pairs, std::int64_t min_size, std::span<std::int64_t> labels,
                         const FaceStatistics* face = nullptr, const MergeTest* test = nullptr) {
    if (lower.size() != upper.size()) throw std::invalid_argument("the arrays of joined regions must be of one length");
    if (face) face->check(lower.size());
    RegionJoin join(sizes);
    join.check(lower);
    join.check(upper);
    join.check(pairs);
    join.join(lower, upper, face, test);
    join.absorb_small(pairs, min_size);
    join.number(first, labels);
}

}  // namespace qor_srm
