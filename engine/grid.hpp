// Geometry of a C-ordered pixel block: extents, neighbour pairs and their edge indices.
#pragma once

#include <array>
#include <cstdint>

namespace qor_srm {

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

    // Calls emit(edge index, lower pixel, partner pixel) for every neighbour pair, in
    // strictly ascending edge index.
    template <typename Emit>
    void for_each_pair(Emit&& emit) const {
        const std::int64_t slice = width * height;
        for (std::int64_t z = 0; z < depth; ++z) {
            const bool next_slice = D == 3 && z + 1 < depth;
            for (std::int64_t y = 0; y < height; ++y) {
                const bool next_row = y + 1 < height;
                const std::int64_t row = (z * height + y) * width;
                for (std::int64_t x = 0; x < width; ++x) {
                    const std::int64_t p = row + x;
                    if (x + 1 < width) emit(D * p, p, p + 1);
                    if (next_row) emit(D * p + 1, p, p + width);
                    if (next_slice) emit(D * p + 2, p, p + slice);
                }
            }
        }
    }
};

}  // namespace qor_srm
