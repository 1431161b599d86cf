// Geometry of a C-ordered pixel block: extents, neighbour pairs and their edge indices.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

namespace qor_srm {

// |a - b| of two pixel values, in a form the compiler vectorises: signed and wide enough for
// any difference, and no wider, so that the vectors stay full.
template <typename T>
std::uint32_t abs_diff(T a, T b) {
    using Wide = std::conditional_t<sizeof(T) < 4, std::int32_t, std::int64_t>;
    const Wide d = static_cast<Wide>(a) - static_cast<Wide>(b);
    return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

// A grid of D axes (2: rows and columns, 3: slices, rows and columns).  A neighbour pair is
// named by its lower pixel p and the axis d it steps along (0 next column, 1 next row,
// 2 next slice) as the edge index D*p + d.  All counts are 64-bit.
template <int D>
struct Grid {
    static_assert(D == 2 || D == 3);

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t depth = 1;  // 1 for images

    std::int64_t pixels() const { return width * height * depth; }
    std::int64_t edge_slots() const { return D * pixels(); }

    // Offset from a pair's lower pixel to its partner, by direction code.
    std::array<std::int64_t, 3> partner_offset() const { return {1, width, width * height}; }

    // Calls emit(edge index, lower pixel, partner pixel, |difference|) for every neighbour
    // pair of the pixels at px, in strictly ascending edge index.  The differences are
    // taken a stretch of a row at a time, in loops the compiler vectorises.
    template <typename T, typename Emit>
    void for_each_pair(const T* px, Emit&& emit) const {
        constexpr std::int64_t stretch = 1024;
        std::array<std::uint32_t, stretch> next_column, next_row, next_slice;
        const std::int64_t slice = width * height;
        for (std::int64_t z = 0; z < depth; ++z) {
            const bool has_slice = D == 3 && z + 1 < depth;
            for (std::int64_t y = 0; y < height; ++y) {
                const bool has_row = y + 1 < height;
                const std::int64_t row = (z * height + y) * width;
                for (std::int64_t x0 = 0; x0 < width; x0 += stretch) {
                    const std::int64_t n = std::min(stretch, width - x0);
                    const T* const v = px + row + x0;
                    differences(v, v + 1, std::min(n, width - 1 - x0), next_column.data());
                    if (has_row) differences(v, v + width, n, next_row.data());
                    if (has_slice) differences(v, v + slice, n, next_slice.data());
                    for (std::int64_t i = 0; i < n; ++i) {
                        const std::int64_t p = row + x0 + i;
                        if (x0 + i + 1 < width) emit(D * p, p, p + 1, next_column[i]);
                        if (has_row) emit(D * p + 1, p, p + width, next_row[i]);
                        if (has_slice) emit(D * p + 2, p, p + slice, next_slice[i]);
                    }
                }
            }
        }
    }

private:
    template <typename T>
    static void differences(const T* __restrict a, const T* __restrict b, std::int64_t n,
                            std::uint32_t* __restrict out) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = abs_diff(a[i], b[i]);
    }
};

}  // namespace qor_srm
