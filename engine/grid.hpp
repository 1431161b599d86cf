// Geometry of a C-ordered pixel block: extents, neighbour pairs and their edge indices.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "poll.hpp"

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace qor_srm {

// A hint that the cache line at p is read soon; it changes no result, so a compiler with
// no way to give it drops it.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#elif defined(_M_X64)
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    static_cast<void>(p);
#endif
}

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
// 2 next slice) as its edge index, p with d in the low bits: ordering pairs by edge index
// orders them by p, then d.  All counts are 64-bit.  A pixel holds `channels` values, side
// by side; the difference of a pair is the largest of its per-channel differences.
template <int D>
struct Grid {
    static_assert(D == 2 || D == 3);

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t depth = 1;  // 1 for images
    std::int64_t channels = 1;

    std::int64_t pixels() const { return width * height * depth; }
    // Edge indices run below edge_slots().  Bits rather than a factor of D: taking a
    // pair apart again is then a shift and a mask, not a division by 3.
    static constexpr int direction_bits = D == 2 ? 1 : 2;
    std::int64_t edge_slots() const { return pixels() << direction_bits; }
    static std::int64_t edge(std::int64_t p, int d) { return (p << direction_bits) | d; }
    static std::int64_t lower_pixel(std::uint64_t e) { return static_cast<std::int64_t>(e >> direction_bits); }
    static int direction(std::uint64_t e) { return static_cast<int>(e & ((1u << direction_bits) - 1)); }

    // Offset from a pair's lower pixel to its partner, by direction code.
    std::array<std::int64_t, 3> partner_offset() const { return {1, width, width * height}; }

    // Up to 1024 consecutive pixels of one row and the differences of their pairs: along
    // direction d the first pairs[d] of them have a partner, partner_offset()[d] further
    // on, and diff[d][i] is the difference between pixel first + i and its partner.
    static constexpr std::int64_t stretch = 1024;
    struct Stretch {
        std::int64_t first;
        std::int64_t length;
        std::array<std::int64_t, D> pairs;
        std::array<const std::uint32_t*, D> diff;
    };

    // The rows of all slices, counted through the slices: row r is row r % height of slice
    // r / height.
    std::int64_t rows() const { return pixels() == 0 ? 0 : depth * height; }

    // Calls visit(stretch) for every stretch of the rows [first_row, last_row) (all rows by
    // default), in ascending pixel order, and poll between them.  The differences are taken
    // in loops the compiler vectorises.
    template <typename T, typename Visit>
    void for_each_stretch(const T* px, Visit&& visit, const Poll& poll, std::int64_t first_row = 0,
                          std::int64_t last_row = -1) const {
        if (pixels() == 0) return;  // an empty grid may still have 2^62 rows of nothing
        if (last_row < 0) last_row = rows();
        std::array<std::array<std::uint32_t, stretch>, D> diff;
        const auto offset = partner_offset();
        std::int64_t unpolled = 0;
        for (std::int64_t r = first_row; r < last_row; ++r) {
            const std::int64_t z = r / height;
            const std::int64_t y = r % height;
            const std::int64_t row = r * width;
            for (std::int64_t x0 = 0; x0 < width; x0 += stretch) {
                Stretch s{row + x0, std::min(stretch, width - x0), {}, {}};
                s.pairs[0] = std::min(s.length, width - 1 - x0);
                s.pairs[1] = y + 1 < height ? s.length : 0;
                if constexpr (D == 3) s.pairs[2] = z + 1 < depth ? s.length : 0;
                for (int d = 0; d < D; ++d) {
                    const T* const v = px + s.first * channels;
                    // Without pairs, the partners may lie past the end of the block,
                    // where not even a pointer may be formed.
                    if (s.pairs[d] > 0) {
                        differences(v, v + offset[d] * channels, s.pairs[d], channels, diff[d].data());
                    }
                    s.diff[d] = diff[d].data();
                }
                visit(s);
                unpolled += s.length;
                if (unpolled >= poll_interval && poll) {
                    unpolled = 0;
                    poll();
                }
            }
        }
    }

    // Calls emit(edge index, |difference|) for every neighbour pair whose lower pixel lies in
    // the rows [first_row, last_row) (all rows by default), in strictly ascending edge index.
    template <typename T, typename Emit>
    void for_each_pair(const T* px, Emit&& emit, const Poll& poll, std::int64_t first_row = 0,
                       std::int64_t last_row = -1) const {
        for_each_stretch(px, [&](const Stretch& s) {
            // Up to the first pixel that lacks a partner in some direction, none is tested.
            const std::int64_t whole = *std::min_element(s.pairs.begin(), s.pairs.end());
            std::int64_t i = 0;
            for (; i < whole; ++i) {
                const std::int64_t p = s.first + i;
                for (int d = 0; d < D; ++d) emit(edge(p, d), s.diff[d][i]);
            }
            for (; i < s.length; ++i) {
                const std::int64_t p = s.first + i;
                for (int d = 0; d < D; ++d) {
                    if (i < s.pairs[d]) emit(edge(p, d), s.diff[d][i]);
                }
            }
        }, poll, first_row, last_row);
    }

    // The difference of pixels p and q of the pixels at px.
    template <typename T>
    std::uint32_t difference(const T* px, std::int64_t p, std::int64_t q) const {
        std::uint32_t d = 0;
        for (std::int64_t c = 0; c < channels; ++c) d = std::max(d, abs_diff(px[p * channels + c], px[q * channels + c]));
        return d;
    }

private:
    // The common channel counts get loops of their own, which the compiler vectorises.
    template <typename T>
    static void differences(const T* a, const T* b, std::int64_t n, std::int64_t channels, std::uint32_t* out) {
        switch (channels) {
            case 1: return differences_of<1>(a, b, n, out);
            case 2: return differences_of<2>(a, b, n, out);
            case 3: return differences_of<3>(a, b, n, out);
            case 4: return differences_of<4>(a, b, n, out);
            default:
                for (std::int64_t i = 0; i < n; ++i) {
                    std::uint32_t d = 0;
                    for (std::int64_t c = 0; c < channels; ++c) {
                        d = std::max(d, abs_diff(a[i * channels + c], b[i * channels + c]));
                    }
                    out[i] = d;
                }
        }
    }

    template <int C, typename T>
    static void differences_of(const T* __restrict a, const T* __restrict b, std::int64_t n,
                               std::uint32_t* __restrict out) {
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint32_t d = abs_diff(a[i * C], b[i * C]);
            for (int c = 1; c < C; ++c) d = std::max(d, abs_diff(a[i * C + c], b[i * C + c]));
            out[i] = d;
        }
    }
};

}  // namespace qor_srm
