// Ctrl-C reaches the merge sweep itself: a poll that throws there ends segment() with its
// error and leaves every pixel a region of its own.  In a volume of fewer than poll_interval
// voxels the passes over the pixels never poll, so every call comes from the sweep; with more
// than twice poll_interval pairs in its one run, a sweep that polls every poll_interval pairs
// calls at least twice, and the poll throws on the second call, which a sweep that polls
// only once per run, or never, does not make.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "../../engine/srm.hpp"

namespace {

template <typename T>
struct Probe : qor_srm::SRM<T, 3> {
    Probe(const qor_srm::Grid<3>& grid, const T* pixels) : qor_srm::SRM<T, 3>(32.0, grid, pixels) {}
};

struct Interrupted {};

int failed = 0;

template <typename T>
void interrupt_the_sweep(std::int64_t side) {
    qor_srm::Grid<3> grid;
    grid.depth = grid.height = grid.width = side;
    // Random values leave few pairs of equal pixels, which are not swept.
    std::mt19937 random(17);
    std::vector<T> pixels(static_cast<std::size_t>(grid.pixels()));
    for (T& p : pixels) p = static_cast<T>(random());
    Probe<T> probe(grid, pixels.data());
    int calls = 0;
    const char* outcome = "finished";
    try {
        probe.segment([&calls] {
            if (++calls == 2) throw Interrupted{};
        });
    } catch (const Interrupted&) {
        outcome = "interrupted";
    }
    const bool ok = calls == 2 && probe.region_count() == grid.pixels();
    failed += !ok;
    std::printf("%zu-byte voxels, %lld^3: %s after %d calls, %lld regions%s\n", sizeof(T),
                static_cast<long long>(side), outcome, calls, static_cast<long long>(probe.region_count()),
                ok ? "" : ": FAILED");
}

}  // namespace

int main() {
    std::int64_t side = 1;
    while ((side + 1) * (side + 1) * (side + 1) < qor_srm::poll_interval) ++side;
    const std::int64_t pairs = 3 * side * side * (side - 1);
    // With room to spare for the pairs of equal voxels, which are joined before the sweep.
    if (pairs <= 2 * qor_srm::poll_interval + qor_srm::poll_interval / 8) {
        std::printf("a volume of fewer than poll_interval voxels has too few pairs for this test\n");
        return 1;
    }
    interrupt_the_sweep<std::uint8_t>(side);
    interrupt_the_sweep<std::uint16_t>(side);
    return failed == 0 ? 0 : 1;
}
