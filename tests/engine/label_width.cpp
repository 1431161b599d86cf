// Labels are 32-bit up to 2^31 - 1 pixels and 64-bit from 2^31: the decision (wide_labels),
// the partition's reservation of its labels, and the width of the links segment() sweeps
// with, either side of the boundary.  Grids that large cannot be segmented in a test, so the
// reservation is seen in the request for memory, which is refused here, and segment() runs
// up to the moment it takes the labels from a partition that keeps nothing.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "recording_partition.hpp"
#include "../../engine/srm.hpp"

namespace {

// Requests for more memory than any check here needs are recorded and refused.
constexpr std::size_t refused_from = std::size_t{1} << 30;
std::size_t refused_bytes = 0;

int failed = 0;
int passed = 0;

void check(bool ok, const char* what, long long pixels, long long got, long long want) {
    ++(ok ? passed : failed);
    if (!ok) std::printf("%s, %lld pixels: %lld, not %lld\n", what, pixels, got, want);
}

constexpr std::int64_t narrowest = std::int64_t{1} << 31;  // the first pixel count of 64-bit labels

void decisions() {
    for (const std::int64_t pixels : {std::int64_t{0}, std::int64_t{1}, narrowest - 2, narrowest - 1, narrowest,
                                      narrowest + 1, std::int64_t{1} << 32, std::int64_t{1} << 40}) {
        check(qor_srm::wide_labels(pixels) == (pixels >= narrowest), "wide_labels", pixels,
              qor_srm::wide_labels(pixels), pixels >= narrowest);
    }
}

// A partition reserves every pixel's label when it is made.
template <typename T>
void reservation(std::int64_t pixels, long long bytes_per_label) {
    refused_bytes = 0;
    try {
        qor_srm::Partition<T> partition(pixels);
        check(false, "partition made without its labels", pixels, 0, bytes_per_label);
        return;
    } catch (const std::bad_alloc&) {
    }
    // The few megabytes by which a mapping is rounded to whole huge pages fall away here.
    const auto per_label = static_cast<long long>(refused_bytes / static_cast<std::size_t>(pixels));
    check(per_label == bytes_per_label, "bytes per label reserved", pixels, per_label, bytes_per_label);
}

template <int D>
struct Probe : qor_srm::SRM<std::uint8_t, D> {
    explicit Probe(const qor_srm::Grid<D>& grid) : qor_srm::SRM<std::uint8_t, D>(32.0, grid, nullptr) {}
};

// The bytes of the links segment() asks for, on a grid of these extents.
template <int D>
void links(std::int64_t depth, std::int64_t height, std::int64_t width, long long bytes_per_label) {
    qor_srm::Grid<D> grid;
    grid.depth = depth;
    grid.height = height;
    grid.width = width;
    Probe<D> probe(grid);
    qor_srm::asked_label_bytes = 0;
    try {
        probe.segment();
    } catch (const qor_srm::LabelsTaken&) {
    }
    check(qor_srm::asked_label_bytes == bytes_per_label, D == 2 ? "bytes per link, 2D" : "bytes per link, 3D",
          static_cast<long long>(grid.pixels()), qor_srm::asked_label_bytes, bytes_per_label);
}

}  // namespace

// The engine's working arrays come from one or the other, by size.
void* operator new(std::size_t bytes) {
    if (bytes >= refused_from) {
        refused_bytes = bytes;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

// This program's own definition takes the place of the C library's for the engine code in it,
// which maps only its large working arrays.
extern "C" void* mmap(void*, std::size_t bytes, int, int, int, off_t) noexcept {
    refused_bytes = bytes;
    return MAP_FAILED;
}

int main() {
    decisions();
    reservation<std::uint16_t>(narrowest - 1, 4);
    reservation<std::uint16_t>(narrowest, 8);
    reservation<std::uint32_t>(narrowest - 1, 4);
    reservation<std::uint32_t>(narrowest, 8);
    links<2>(1, 1, narrowest - 1, 4);
    links<2>(1, narrowest / 65536, 65536, 8);
    links<3>(1, 1, narrowest - 1, 4);  // 64-bit edges, 32-bit labels
    links<3>(2048, 1024, 1024, 8);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
