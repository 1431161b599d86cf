// A hierarchy of regions: the regions of a segmentation merged two at a time, adjacent ones
// only, the pair of lowest level first, until no two regions touch.
//
// A pair's level is the merge test's own measure of their difference, times a boundary cue:
//
//     level = dm / sqrt(b) * (contrast / (dm + floor))^power
//
// where dm is the largest of the channels' mean differences, b the bound the merge test
// compares dm^2 with at Q = 1 (so that without the cue, regions at level t pass the test
// exactly at Q < 1 / t^2), and contrast the mean over the pixel pairs of their shared boundary
// of the largest channel difference across it, on an image the caller smooths for the cue.
// Each merge's level is the running maximum of the pairs' levels, so that cuts nest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "grid.hpp"
#include "merge_test.hpp"
#include "poll.hpp"

namespace qor_srm {

// One merge of the tree in SciPy's numbering: nodes 0 .. n-1 are the regions, merge k makes
// node n + k.  a < b; leaves: the regions under the new node, as SciPy counts them.
struct Merge {
    std::int64_t a;
    std::int64_t b;
    double level;
    std::int64_t leaves;
};

struct BoundaryCue {
    double power;    // 0 leaves the merge test's measure alone
    double floor;    // added to divisors so that flat regions do not divide by 0: a level of the pixel type
    double texture;  // the power of contrast / (inner contrast + floor); 0 leaves it out
};

namespace hierarchy_detail {

// The pixel pairs two nodes share, and the sum of their contrasts; sums of integers, so that
// joining boundaries in any order gives the same mean.
struct Boundary {
    std::uint64_t contrast = 0;
    std::uint64_t pairs = 0;
};

struct Link {
    std::int64_t other;
    Boundary boundary;
};

// A candidate merge: ordered by level, then by the nodes, so that ties always fall the same way.
struct Candidate {
    double level;
    std::int64_t a;
    std::int64_t b;
    bool operator>(const Candidate& o) const {
        if (level != o.level) return level > o.level;
        if (a != o.a) return a > o.a;
        return b > o.b;
    }
};

// Calls poll once every poll_interval units of work.
class Budget {
public:
    explicit Budget(const Poll& poll) : poll_(poll) {}
    void spend(std::int64_t units) {
        left_ -= units;
        if (left_ > 0) return;
        left_ = poll_interval;
        if (poll_) poll_();
    }

private:
    const Poll& poll_;
    std::int64_t left_ = poll_interval;
};

// The largest channel difference of two pixels: of C channels, or of `channels` for C = 0.
template <int C, typename T>
std::uint32_t contrast_of(const T* a, const T* b, std::int64_t channels) {
    const std::int64_t n = C > 0 ? C : channels;
    std::uint32_t c = 0;
    for (std::int64_t k = 0; k < n; ++k) c = std::max(c, abs_diff(a[k], b[k]));
    return c;
}

// What one pass over the pixels finds: the boundaries between regions (labels 1 .. regions,
// 0 outside), keyed a * regions + b for a < b (0-based), with the largest channel difference
// of `cue` across each pixel pair; the pairs inside each region, and its pixels.
struct Scan {
    std::vector<std::pair<std::uint64_t, Boundary>> boundaries;  // by key
    std::vector<Boundary> inner;
    std::vector<std::int64_t> sizes;
};

template <int C, typename Label, typename T, int D>
Scan scan(const Label* labels, std::int64_t regions, const T* cue, const Grid<D>& g, Budget& budget) {
    Scan out{{}, std::vector<Boundary>(static_cast<std::size_t>(regions)),
             std::vector<std::int64_t>(static_cast<std::size_t>(regions), 0)};
    std::unordered_map<std::uint64_t, Boundary> found;
    const std::int64_t steps[3] = {1, g.width, g.width * g.height};
    const std::int64_t channels = g.channels;
    // Regions are connected, so runs of pixel pairs along one axis share one boundary: the
    // last one of each axis is kept at hand.
    std::uint64_t last_key[3];
    std::fill(std::begin(last_key), std::end(last_key), std::numeric_limits<std::uint64_t>::max());
    Boundary* last[3] = {};
    // Runs of pixels of one region are counted in registers and added to the region's
    // totals when the run ends, so that no store waits on the one before.
    Label run = 0;
    std::int64_t run_pixels = 0;
    Boundary run_inner;
    auto end_run = [&] {
        if (run == 0) return;
        const auto r = static_cast<std::size_t>(run - 1);
        out.sizes[r] += run_pixels;
        out.inner[r].contrast += run_inner.contrast;
        out.inner[r].pairs += run_inner.pairs;
    };
    auto pair = [&](int d, std::int64_t p, std::int64_t q, Label lp) {
        const Label lq = labels[q];
        if (lq == 0) return;
        const std::uint32_t c = contrast_of<C>(cue + p * channels, cue + q * channels, channels);
        if (lq == lp) {
            run_inner.contrast += c;
            run_inner.pairs += 1;
            return;
        }
        const std::uint64_t a = static_cast<std::uint64_t>(std::min(lp, lq) - 1);
        const std::uint64_t b = static_cast<std::uint64_t>(std::max(lp, lq) - 1);
        const std::uint64_t key = a * static_cast<std::uint64_t>(regions) + b;
        if (key != last_key[d]) {
            last[d] = &found[key];
            last_key[d] = key;
        }
        last[d]->contrast += c;
        last[d]->pairs += 1;
    };
    std::int64_t p = 0;
    for (std::int64_t z = 0; z < g.depth; ++z) {
        for (std::int64_t y = 0; y < g.height; ++y) {
            budget.spend(g.width);
            const bool below = y + 1 < g.height;
            const bool behind = D == 3 && z + 1 < g.depth;
            for (std::int64_t x = 0; x < g.width; ++x, ++p) {
                const Label lp = labels[p];
                if (lp < 0 || lp > regions) throw std::invalid_argument("labels 0 .. regions");
                if (lp == 0) continue;
                if (lp != run) {
                    end_run();
                    run = lp;
                    run_pixels = 0;
                    run_inner = {};
                }
                ++run_pixels;
                if (x + 1 < g.width) pair(0, p, p + steps[0], lp);
                if (below) pair(1, p, p + steps[1], lp);
                if (behind) pair(2, p, p + steps[2], lp);
            }
        }
    }
    end_run();
    out.boundaries.assign(found.begin(), found.end());
    std::sort(out.boundaries.begin(), out.boundaries.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    return out;
}

template <typename Label, typename T, int D>
Scan scan_any(const Label* labels, std::int64_t regions, const T* cue, const Grid<D>& g, Budget& budget) {
    if (g.channels == 1) return scan<1>(labels, regions, cue, g, budget);
    if (g.channels == 3) return scan<3>(labels, regions, cue, g, budget);
    return scan<0>(labels, regions, cue, g, budget);
}

}  // namespace hierarchy_detail

// The merges of the hierarchy over the regions of `labels` (1 .. regions, 0 outside; C order
// on the grid g), whose means (`regions` rows of g.channels) are those the segmentation
// found.  `cue` holds g.channels values a pixel.  The test gives the bound of a region by
// its size.  Regions that never touch (apart in a mask) stay apart: the merges then end with
// ones at level +inf, joining what is left in the order of the nodes, so that the tree is
// whole, as SciPy takes it.
template <typename Label, typename T, int D>
std::vector<Merge> merge_hierarchy(const Label* labels, std::int64_t regions, std::span<const double> means,
                                   const T* cue, const Grid<D>& g, const MergeTest& test, BoundaryCue how,
                                   const Poll& poll = {}) {
    using namespace hierarchy_detail;
    if (regions < 0 || static_cast<std::int64_t>(means.size()) != regions * g.channels)
        throw std::invalid_argument("one mean per region and channel");
    Budget budget(poll);
    const std::int64_t channels = g.channels;
    const std::int64_t nodes = regions > 0 ? 2 * regions - 1 : 0;
    Scan found = scan_any(labels, regions, cue, g, budget);
    std::vector<std::int64_t> size = std::move(found.sizes);
    size.resize(static_cast<std::size_t>(nodes));
    // The pixel pairs inside each node and the sum of their contrasts.
    std::vector<Boundary> inner = std::move(found.inner);
    inner.resize(static_cast<std::size_t>(nodes));
    std::vector<double> mean(static_cast<std::size_t>(nodes * channels));
    std::copy(means.begin(), means.end(), mean.begin());
    std::vector<double> term(static_cast<std::size_t>(nodes));
    for (std::int64_t r = 0; r < regions; ++r) term[r] = test.term(size[r]);
    std::vector<std::int64_t> leaves(static_cast<std::size_t>(nodes), 1);
    std::vector<char> alive(static_cast<std::size_t>(nodes), 0);
    std::fill(alive.begin(), alive.begin() + regions, 1);

    // Each node's links, in the order of the other node: a new node is the highest yet, so
    // appending keeps the order.  Links to merged nodes stay until there are many of them.
    std::vector<std::vector<Link>> links(static_cast<std::size_t>(nodes));
    std::vector<std::int64_t> stale(static_cast<std::size_t>(nodes), 0);
    for (const auto& [key, boundary] : found.boundaries) {
        const auto a = static_cast<std::int64_t>(key / static_cast<std::uint64_t>(regions));
        const auto b = static_cast<std::int64_t>(key % static_cast<std::uint64_t>(regions));
        links[a].push_back({b, boundary});
        links[b].push_back({a, boundary});
    }

    const double at_q1 = test.scale * static_cast<double>(0.1f);
    auto level_of = [&](std::int64_t a, std::int64_t b, const Boundary& boundary) {
        double dm = 0.0;
        for (std::int64_t k = 0; k < channels; ++k) dm = std::max(dm, std::fabs(mean[a * channels + k] - mean[b * channels + k]));
        const double bound = (term[a] + term[b]) * at_q1;
        const double contrast = static_cast<double>(boundary.contrast) / static_cast<double>(boundary.pairs);
        const std::uint64_t inner_pairs = inner[a].pairs + inner[b].pairs;
        const double within =
            inner_pairs == 0 ? 0.0
                             : static_cast<double>(inner[a].contrast + inner[b].contrast) / static_cast<double>(inner_pairs);
        return std::sqrt(dm * dm / bound) * std::pow(contrast / (dm + how.floor), how.power) *
               std::pow(contrast / (within + how.floor), how.texture);
    };

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    for (std::int64_t a = 0; a < regions; ++a)
        for (const Link& l : links[a])
            if (l.other > a) queue.push({level_of(a, l.other, l.boundary), a, l.other});

    std::vector<Merge> merges;
    merges.reserve(static_cast<std::size_t>(regions > 0 ? regions - 1 : 0));
    double running = 0.0;
    std::int64_t next = regions;
    std::vector<Link> joined;
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        if (!alive[c.a] || !alive[c.b]) continue;
        running = std::max(running, c.level);
        const std::int64_t m = next++;
        size[m] = size[c.a] + size[c.b];
        for (std::int64_t k = 0; k < channels; ++k)
            mean[m * channels + k] = (mean[c.a * channels + k] * static_cast<double>(size[c.a]) +
                                      mean[c.b * channels + k] * static_cast<double>(size[c.b])) /
                                     static_cast<double>(size[m]);
        term[m] = test.term(size[m]);
        leaves[m] = leaves[c.a] + leaves[c.b];
        alive[c.a] = alive[c.b] = 0;
        alive[m] = 1;
        merges.push_back({c.a, c.b, running, leaves[m]});

        // The two lists merged by the other node, the boundaries of a node both touch added up.
        joined.clear();
        const auto& la = links[c.a];
        const auto& lb = links[c.b];
        const auto between = std::lower_bound(la.begin(), la.end(), c.b,
                                              [](const Link& l, std::int64_t other) { return l.other < other; });
        inner[m] = {inner[c.a].contrast + inner[c.b].contrast + between->boundary.contrast,
                    inner[c.a].pairs + inner[c.b].pairs + between->boundary.pairs};
        std::size_t i = 0, j = 0;
        while (i < la.size() || j < lb.size()) {
            const bool from_a = j == lb.size() || (i < la.size() && la[i].other <= lb[j].other);
            const Link& l = from_a ? la[i++] : lb[j++];
            if (!alive[l.other]) continue;
            if (!joined.empty() && joined.back().other == l.other) {
                joined.back().boundary.contrast += l.boundary.contrast;
                joined.back().boundary.pairs += l.boundary.pairs;
                stale[l.other] += 1;
            } else {
                joined.push_back(l);
            }
        }
        budget.spend(static_cast<std::int64_t>(la.size() + lb.size()) * 16);
        std::vector<Link>().swap(links[c.a]);
        std::vector<Link>().swap(links[c.b]);
        for (const Link& l : joined) {
            auto& theirs = links[l.other];
            theirs.push_back({m, l.boundary});
            std::int64_t& dead = stale[l.other];
            dead += 1;
            if (2 * dead > static_cast<std::int64_t>(theirs.size())) {
                std::erase_if(theirs, [&](const Link& t) { return !alive[t.other]; });
                dead = 0;
            }
            queue.push({level_of(l.other, m, l.boundary), l.other, m});
        }
        links[m] = joined;
    }

    // What is left never touches: joined in the order of the nodes, at +inf.
    std::vector<std::int64_t> roots;
    for (std::int64_t v = 0; v < next; ++v)
        if (alive[v]) roots.push_back(v);
    for (std::size_t k = 1; k < roots.size(); ++k) {
        const std::int64_t a = k == 1 ? roots[0] : next - 1;
        const std::int64_t m = next++;
        leaves[m] = leaves[a] + leaves[roots[k]];
        merges.push_back({std::min(a, roots[k]), std::max(a, roots[k]), std::numeric_limits<double>::infinity(), leaves[m]});
    }
    return merges;
}

// The ultrametric contour map on the pixel grid: each pixel holds the largest level at which
// it and its next neighbour along an axis (next column, row, slice) join, over the
// neighbours in another region; 0 where there is none, and where either is outside (label 0).
template <typename Label, int D>
void contour_map(const Label* labels, std::int64_t regions, std::span<const Merge> merges, const Grid<D>& g,
                 double* out, const Poll& poll = {}) {
    hierarchy_detail::Budget budget(poll);
    // Union by size without path compression, each link keeping the index of the merge that
    // made it: along a path upward those indices grow, so the merge that joins two regions
    // is the largest index on the path between them.
    std::vector<std::int64_t> parent(static_cast<std::size_t>(regions));
    std::vector<std::int64_t> when(static_cast<std::size_t>(regions), std::numeric_limits<std::int64_t>::max());
    std::vector<std::int64_t> weight(static_cast<std::size_t>(regions), 1);
    std::vector<std::int64_t> root_of(static_cast<std::size_t>(regions + static_cast<std::int64_t>(merges.size())));
    for (std::int64_t r = 0; r < regions; ++r) parent[r] = root_of[r] = r;
    for (std::size_t k = 0; k < merges.size(); ++k) {
        const std::int64_t made = regions + static_cast<std::int64_t>(k);
        if (merges[k].a < 0 || merges[k].b < 0 || merges[k].a >= made || merges[k].b >= made)
            throw std::invalid_argument("each merge joins nodes made before it");
        std::int64_t ra = root_of[merges[k].a];
        std::int64_t rb = root_of[merges[k].b];
        if (weight[ra] < weight[rb]) std::swap(ra, rb);
        parent[rb] = ra;
        when[rb] = static_cast<std::int64_t>(k);
        weight[ra] += weight[rb];
        root_of[regions + static_cast<std::int64_t>(k)] = ra;
    }
    auto joined_at = [&](std::int64_t a, std::int64_t b) {
        std::int64_t k = 0;
        while (a != b) {
            if (when[a] < when[b]) {
                k = when[a];
                a = parent[a];
            } else {
                k = when[b];
                b = parent[b];
            }
        }
        return merges[static_cast<std::size_t>(k)].level;
    };
    const std::int64_t steps[3] = {1, g.width, g.width * g.height};
    const std::int64_t n = g.pixels();
    for (std::int64_t p = 0; p < n; ++p) {
        if (p % 65536 == 0) budget.spend(65536);
        double v = 0.0;
        const Label lp = labels[p];
        if (lp < 0 || lp > regions) throw std::invalid_argument("labels 0 .. regions");
        if (lp != 0) {
            const std::int64_t x = p % g.width;
            const std::int64_t y = (p / g.width) % g.height;
            const std::int64_t z = p / (g.width * g.height);
            const bool has[3] = {x + 1 < g.width, y + 1 < g.height, z + 1 < g.depth};
            for (int d = 0; d < D; ++d) {
                if (!has[d]) continue;
                const Label lq = labels[p + steps[d]];
                if (lq != 0 && lq != lp) v = std::max(v, joined_at(lp - 1, lq - 1));
            }
        }
        out[p] = v;
    }
}

}  // namespace qor_srm
