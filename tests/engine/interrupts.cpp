// Ctrl-C reaches every long loop of a segmentation: a poll that throws there ends it with
// its error and leaves every pixel a region of its own.  The grids are cut to the loop under
// test: a pass over the pixels polls every poll_interval pixels, a pass over sorted pairs
// every poll_interval pairs.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "../../engine/smooth.hpp"
#include "../../engine/srm.hpp"

namespace {

template <typename T>
struct Probe : qor_srm::SRM<T, 3> {
    Probe(const qor_srm::Grid<3>& grid, const T* pixels) : qor_srm::SRM<T, 3>(32.0, grid, pixels) {}
};

struct Interrupted {};

int failed = 0;

void report(bool ok, const char* what, std::size_t bytes, int calls) {
    failed += !ok;
    std::printf("%s, %zu-byte pixels: %d calls%s\n", what, bytes, calls, ok ? "" : ": FAILED");
}

qor_srm::Grid<3> cube(std::int64_t side) {
    qor_srm::Grid<3> grid;
    grid.depth = grid.height = grid.width = side;
    return grid;
}

// Random values leave few pairs of equal pixels, which are joined before the sweep.
template <typename T>
std::vector<T> noise(const qor_srm::Grid<3>& grid) {
    std::mt19937 random(17);
    std::vector<T> pixels(static_cast<std::size_t>(grid.pixels()));
    for (T& p : pixels) p = static_cast<T>(random());
    return pixels;
}

// Segments with a poll that throws on call number `stop` (0: never); returns whether it
// ended with that error and left every pixel its own region, and counts the calls.
template <typename T>
bool interrupted(const qor_srm::Grid<3>& grid, const std::vector<T>& pixels, int stop, int& calls) {
    Probe<T> probe(grid, pixels.data());
    calls = 0;
    try {
        probe.segment([&calls, stop] {
            if (++calls == stop) throw Interrupted{};
        });
    } catch (const Interrupted&) {
        return probe.region_count() == grid.pixels();
    }
    return false;
}

// In a volume of fewer than poll_interval voxels the passes over the pixels never poll, so
// every call comes from the sort of a run or from its sweep.  With more than twice
// poll_interval pairs in the one run, a sweep that polls every poll_interval pairs calls at
// least twice: the poll throws on the second call, which a sweep that polls only once per
// run, or never, does not make.  8- and 16-bit pairs are sorted by passes over the pixels
// alone.
template <typename T>
void sweep(std::int64_t side) {
    const auto grid = cube(side);
    int calls = 0;
    const bool ok = interrupted(grid, noise<T>(grid), 2, calls);
    report(ok && calls == 2, "the merge sweep of a long run", sizeof(T), calls);
}

// 32-bit pairs are sorted by their high digit in a pass over the pairs themselves, the whole
// run of them, before it is swept: the two passes poll poll_interval pairs apart each.
void sort_and_sweep(std::int64_t side) {
    const auto grid = cube(side);
    const std::int64_t pairs = 3 * side * side * (side - 1);
    int calls = 0;
    interrupted(grid, noise<std::uint32_t>(grid), 0, calls);
    report(calls >= 2 * (pairs / qor_srm::poll_interval), "the sort and the sweep of a long run", 4, calls);
}

// Equal pixels throughout: the pairs are all joined while they are counted, and nothing is
// left to sort or sweep, so only that pass over the pixels can poll.
template <typename T>
void counting_pass(std::int64_t side) {
    const auto grid = cube(side);
    const std::vector<T> pixels(static_cast<std::size_t>(grid.pixels()), T{7});
    int calls = 0;
    const bool ok = interrupted(grid, pixels, 1, calls);
    report(ok, "the pass that counts the pairs", sizeof(T), calls);
}

// Smooths with a poll that throws on call number `stop`; returns whether it ended with that
// error, and counts the calls.
bool smoothing_interrupted(const qor_srm::Grid<3>& grid, const qor_srm::PerAxis<3>& sigma, int stop, int& calls) {
    std::vector<std::uint8_t> pixels = noise<std::uint8_t>(grid);
    calls = 0;
    try {
        qor_srm::smooth(pixels.data(), grid, sigma, [&calls, stop] {
            if (++calls == stop) throw Interrupted{};
        });
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

// The smoothing before a segmentation polls as it goes along each axis.
void smoothing(std::int64_t side) {
    int calls = 0;
    const bool ok = smoothing_interrupted(cube(side), {1.5, 1.5, 1.5}, 1, calls);
    report(ok, "the smoothing", 1, calls);
}

// One line with a kernel far wider than it: the work is all within that line, taps_per_poll
// several times over, so a smoothing that polls only between lines, or that walks the whole
// radius of the kernel, never reaches the second poll before it ends (or takes minutes).
void smoothing_one_long_line() {
    qor_srm::Grid<3> grid;
    grid.depth = grid.height = 1;
    grid.width = std::int64_t{1} << 14;
    int calls = 0;
    const bool ok = smoothing_interrupted(grid, {1e6, 1e6, 1e6}, 2, calls);
    report(ok && calls == 2, "the smoothing of one line with a kernel wider than it", 1, calls);
}

}  // namespace

int main() {
    std::int64_t below = 1;  // the side of the largest cube of fewer than poll_interval voxels
    while ((below + 1) * (below + 1) * (below + 1) < qor_srm::poll_interval) ++below;
    // With room to spare for the pairs of equal voxels.
    if (3 * below * below * (below - 1) <= 2 * qor_srm::poll_interval + qor_srm::poll_interval / 8) {
        std::printf("a volume of fewer than poll_interval voxels has too few pairs for these checks\n");
        return 1;
    }
    sweep<std::uint8_t>(below);
    sweep<std::uint16_t>(below);
    sort_and_sweep(below);
    counting_pass<std::uint8_t>(below + 1);
    counting_pass<std::uint16_t>(below + 1);
    smoothing(below + 1);
    smoothing_one_long_line();
    return failed == 0 ? 0 : 1;
}
