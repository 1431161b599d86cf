// The region-merging engine: one implementation for images and volumes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "edge_order.hpp"
#include "grid.hpp"
#include "working_memory.hpp"
#include "merge_test.hpp"

namespace qor_srm {

// Segments the N pixels of type T at img_ptr (C order, laid out by grid) and keeps, in
// mean, every pixel's region mean.  Only mean lives between calls; the regions and the
// ordered pairs exist while segment() runs.
template <typename T, int D>
class SRM {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                  std::is_same_v<T, std::uint32_t>);

public:
    virtual ~SRM() = default;
    SRM(const SRM&) = delete;
    SRM& operator=(const SRM&) = delete;

    // Recomputes the regions from the pixels as they are now, with 32-bit pixel and edge
    // indices whenever every edge index fits them.
    void segment() {
        if (grid.edge_slots() <= std::numeric_limits<std::uint32_t>::max()) {
            segment_with<std::int32_t, std::uint32_t>();
        } else {
            segment_with<std::int64_t, std::uint64_t>();
        }
    }

protected:
    // If memory runs out, every pixel is left as a region of its own, so the result then
    // equals the input.
    template <typename Node, typename Edge>
    void segment_with() {
        try {
            // Ordering 32-bit pairs may need a scratch list as long as the pairs; mean is
            // rebuilt afterwards, so it need not coexist with it.  Otherwise mean is kept,
            // its pages already mapped.
            if constexpr (sizeof(T) == 4) WorkingArray<double>().swap(mean);
            run<Node, Edge>();
        } catch (const std::bad_alloc&) {
            try {
                mean.resize(static_cast<std::size_t>(pixels()));
                init_means();
            } catch (const std::bad_alloc&) {
                WorkingArray<double>().swap(mean);  // write_result falls back to the pixels
            }
            throw;
        }
    }

    SRM(double Q, const Grid<D>& extents, const T* block)
        : grid(extents), img_ptr(block), test(Q, 8 * sizeof(T), extents.pixels()) {
        // Beyond max_size a vector throws length_error; to Python this is simply too large.
        if (static_cast<std::uint64_t>(pixels()) > mean.max_size()) throw std::bad_alloc();
        mean.assign(static_cast<std::size_t>(pixels()), 0.0);
    }

    const Grid<D> grid;
    const T* const img_ptr;
    const MergeTest test;
    WorkingArray<double> mean;  // per pixel: its region's mean after segment(), else 0

    std::int64_t pixels() const { return grid.pixels(); }

    // Every pixel's region mean as a pixel value, into out (N values, C order).  Should a
    // failed segment() not even have kept its means, the pixels are their own regions.
    void write_result(T* out) const {
        if (mean.size() != static_cast<std::size_t>(pixels())) {
            std::copy(img_ptr, img_ptr + pixels(), out);
            return;
        }
        for (std::size_t i = 0; i < mean.size(); ++i) out[i] = to_pixel(mean[i]);
    }

private:
    // A region mean as a pixel value: truncated toward zero through an integer wide enough
    // that 32-bit means from 2^31 upward survive.
    static T to_pixel(double m) {
        if constexpr (sizeof(T) < 4) {
            return static_cast<T>(static_cast<std::int32_t>(m));
        } else {
            return static_cast<T>(static_cast<std::int64_t>(m));
        }
    }

    void init_means() {
        for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<double>(img_ptr[i]);
    }

    // Union-find over pixels.  parent[i] >= 0 links i to a smaller pixel of its region;
    // parent[i] < 0 marks a root, and -parent[i] is its region's size.  A region's root is
    // always its smallest pixel, so every link points to a smaller index.
    template <typename Node>
    static Node find_root(WorkingArray<Node>& parent, Node i) {
        while (parent[i] >= 0) {
            const Node up = parent[parent[i]];
            if (up < 0) return parent[i];
            parent[i] = up;  // path halving: the root, the smallest index, is unchanged
            i = up;
        }
        return i;
    }

    template <typename Node, typename Edge>
    void run() {
        WorkingArray<Edge> edges = EdgeOrder<T, D, Edge>(img_ptr, grid).sorted();
        mean.resize(static_cast<std::size_t>(pixels()));
        init_means();
        WorkingArray<Node> parent(static_cast<std::size_t>(pixels()), Node{-1});
        merge_regions(edges, parent);
        WorkingArray<Edge>().swap(edges);
        assign_means(parent);
    }

    // One sweep over the pairs in (difference, edge index) order; a merge takes effect at
    // once for every later pair.
    template <typename Node, typename Edge>
    void merge_regions(const WorkingArray<Edge>& edges, WorkingArray<Node>& parent) {
        const auto offset = grid.partner_offset();
        TermTable term(test, pixels());
        // Pairs come in difference order, scattered over the image: fetch the nodes of a
        // pair a few pairs ahead, or the sweep waits on memory at every pair.
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            if (i + ahead < edges.size()) {
                const Edge f = edges[i + ahead];
                const std::int64_t fp = f / D;
                const std::int64_t fq = fp + offset[f % D];
                __builtin_prefetch(&parent[fp]);
                __builtin_prefetch(&parent[fq]);
                __builtin_prefetch(&mean[fp]);
                __builtin_prefetch(&mean[fq]);
            }
            const Edge e = edges[i];
            const Node p = static_cast<Node>(e / D);
            const Node q = static_cast<Node>(p + offset[e % D]);
            const Node a = find_root(parent, p);
            const Node b = find_root(parent, q);
            if (a == b) continue;
            const Node size_a = -parent[a];
            const Node size_b = -parent[b];
            if (!test.passes(mean[a], mean[b], term(size_a), term(size_b))) continue;
            const Node size = size_a + size_b;
            const Node keep = std::min(a, b);
            mean[keep] = (mean[b] * static_cast<double>(size_b) + mean[a] * static_cast<double>(size_a)) /
                         static_cast<double>(size);
            parent[keep] = -size;
            parent[std::max(a, b)] = keep;
        }
    }

    // Every link points to a smaller pixel, which an ascending pass has already given its
    // root's mean.
    template <typename Node>
    void assign_means(const WorkingArray<Node>& parent) {
        for (std::size_t i = 0; i < parent.size(); ++i) {
            if (parent[i] >= 0) mean[i] = mean[static_cast<std::size_t>(parent[i])];
        }
    }
};

}  // namespace qor_srm
