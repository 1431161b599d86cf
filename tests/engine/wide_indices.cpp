// Segments the same grids with 32-bit and with 64-bit pixel and edge indices, with all pairs
// held at once and a few at a time, and checks that all give the same result and labels.
// The module switches to 64-bit indices, and to holding part of the pairs, only for grids
// far too large to segment in a test.
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "../../engine/srm.hpp"

namespace {

template <typename T, int D>
struct Probe : qor_srm::SRM<T, D> {
    Probe(double Q, const qor_srm::Grid<D>& grid, const T* pixels) : qor_srm::SRM<T, D>(Q, grid, pixels) {}

    // The result and the labels (widened to 64 bits) after a segment() with these indices,
    // holding `pairs` pairs at once, 0 for as many as the grid's size allows.
    template <typename Node, typename Edge>
    std::pair<std::vector<T>, std::vector<std::int64_t>> result(std::uint64_t pairs) {
        qor_srm::forced_pairs_at_once = pairs;
        this->template segment_with<Node, Edge, false>({});
        qor_srm::forced_pairs_at_once = 0;
        std::vector<T> out(static_cast<std::size_t>(this->pixels()));
        this->write_result(out.data());
        std::vector<std::int32_t> labels(out.size());
        this->write_labels(labels.data());
        return {out, std::vector<std::int64_t>(labels.begin(), labels.end())};
    }
};

int failed = 0;
int passed = 0;

template <typename T, int D>
void compare(std::int64_t depth, std::int64_t height, std::int64_t width, std::uint32_t range, double Q) {
    qor_srm::Grid<D> grid;
    grid.width = width;
    grid.height = height;
    grid.depth = depth;
    std::mt19937 random(static_cast<std::uint32_t>(depth * 131 + height * 17 + width + range));
    std::vector<T> pixels(static_cast<std::size_t>(grid.pixels()));
    for (T& p : pixels) p = static_cast<T>(random() % range);
    Probe<T, D> probe(Q, grid, pixels.data());
    const auto whole = probe.template result<std::int32_t, std::uint32_t>(0);
    // Runs of one pair, of a few, and of a third of a 61 x 47 image; as every run takes a
    // pass over the pixels, the short ones only in the smaller grids.
    bool same = true;
    for (const std::uint64_t pairs : {1, 7, 1900}) {
        if (static_cast<std::uint64_t>(grid.pixels()) > 500 * pairs) continue;
        same = same && probe.template result<std::int32_t, std::uint32_t>(pairs) == whole &&
               probe.template result<std::int32_t, std::uint64_t>(pairs) == whole &&
               probe.template result<std::int64_t, std::uint64_t>(pairs) == whole;
    }
    same = same && probe.template result<std::int64_t, std::uint64_t>(0) == whole;
    ++(same ? passed : failed);
    if (!same) {
        std::printf("differ: %zu-byte pixels, %dD, %lld x %lld x %lld, range %u, Q %g\n", sizeof(T), D,
                    static_cast<long long>(depth), static_cast<long long>(height), static_cast<long long>(width), range, Q);
    }
}

template <typename T>
void compare_all(std::uint32_t wide_range) {
    for (const double Q : {1.0, 32.0, 1e4}) {
        for (const std::uint32_t range : {4u, 256u, wide_range}) {
            compare<T, 2>(1, 61, 47, range, Q);
            compare<T, 2>(1, 1, 300, range, Q);
            compare<T, 2>(1, 3, 2100, range, Q);  // rows of three stretches
            compare<T, 3>(3, 2, 1100, range, Q);
            compare<T, 3>(9, 13, 11, range, Q);
            compare<T, 3>(40, 1, 1, range, Q);
        }
    }
}

}  // namespace

int main() {
    compare_all<std::uint8_t>(256);
    compare_all<std::uint16_t>(65536);
    compare_all<std::uint32_t>(4294967295u);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
