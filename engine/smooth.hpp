// Gaussian smoothing of a grid's pixels in place, each channel on its own, before they are
// segmented.
//
// The values are those of scipy.ndimage.gaussian_filter on the pixels as float64 (mode
// "nearest", truncate 4): the same kernel, the axes one after another from the first, each
// pass summed in the same order into doubles, then rounded half to even and clipped to the
// pixel type.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "grid.hpp"
#include "poll.hpp"
#include "working_memory.hpp"

namespace qor_srm {

// The normalised weights of a Gaussian of standard deviation sigma, from the centre out to
// its radius, int(4 sigma + 0.5).
inline std::vector<double> gaussian_weights(double sigma) {
    const auto radius = static_cast<std::int64_t>(4.0 * sigma + 0.5);
    std::vector<double> full(static_cast<std::size_t>(2 * radius + 1));
    const double factor = -0.5 / (sigma * sigma);
    double sum = 0.0;
    for (std::int64_t x = -radius; x <= radius; ++x) {
        full[static_cast<std::size_t>(x + radius)] = std::exp(factor * static_cast<double>(x * x));
        sum += full[static_cast<std::size_t>(x + radius)];
    }
    std::vector<double> half(full.begin() + radius, full.end());
    for (double& w : half) w /= sum;
    return half;
}

// Smooths the pixels at px (laid out by grid) along every axis by a Gaussian of standard
// deviation sigma; a sigma that is not above 0 leaves them as they are.  Takes a double per
// value while it runs.
template <typename T, int D>
void smooth(T* px, const Grid<D>& grid, double sigma, const Poll& poll) {
    const std::int64_t channels = grid.channels;
    const std::int64_t values = grid.pixels() * channels;
    if (values == 0 || !(sigma > 0.0)) return;
    const std::vector<double> w = gaussian_weights(sigma);
    const auto radius = static_cast<std::int64_t>(w.size()) - 1;
    WorkingArray<double> buffer(px, px + values);
    const std::int64_t extent[3] = {grid.depth, grid.height, grid.width};
    std::vector<double> line;
    std::int64_t unpolled = 0;
    // Axis 0 of the array first: slices for a volume, rows for an image.
    for (int axis = 3 - D; axis < 3; ++axis) {
        const std::int64_t length = extent[axis];
        std::int64_t stride = channels;
        for (int a = axis + 1; a < 3; ++a) stride *= extent[a];
        const std::int64_t outer = values / (length * stride);
        line.assign(static_cast<std::size_t>(length + 2 * radius), 0.0);
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t inner = 0; inner < stride; ++inner) {
                double* const at = buffer.data() + o * length * stride + inner;
                for (std::int64_t i = 0; i < length + 2 * radius; ++i) {
                    const std::int64_t j = std::clamp<std::int64_t>(i - radius, 0, length - 1);
                    line[static_cast<std::size_t>(i)] = at[j * stride];
                }
                const double* const centre = line.data() + radius;
                for (std::int64_t i = 0; i < length; ++i) {
                    double sum = centre[i] * w[0];
                    for (std::int64_t k = radius; k > 0; --k) sum += (centre[i - k] + centre[i + k]) * w[k];
                    at[i * stride] = sum;
                }
            }
            unpolled += length * stride;
            if (unpolled >= poll_interval && poll) {
                unpolled = 0;
                poll();
            }
        }
    }
    constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
    for (std::int64_t i = 0; i < values; ++i) {
        px[i] = static_cast<T>(std::clamp(std::nearbyint(buffer[i]), 0.0, top));
    }
}

}  // namespace qor_srm
