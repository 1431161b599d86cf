// Gaussian smoothing of a grid's pixels in place, each channel on its own, before they are
// segmented.
//
// The values are those of scipy.ndimage.gaussian_filter on the pixels as float64 (mode
// "nearest", truncate 4, a standard deviation per axis): the same kernel, the axes one after
// another from the first, each pass summed into doubles, then rounded half to even and
// clipped to the pixel type.  A kernel wider than the line it runs along is folded: every
// tap beyond the line reads the edge value there, so those taps together add the two edge
// values times their summed weight, and the cost stays bounded by the grid's extent however
// large sigma is.  A kernel that fits is summed as it always was, to the last bit.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "grid.hpp"
#include "poll.hpp"
#include "thread_pool.hpp"
#include "working_memory.hpp"

namespace qor_srm {

// The smoothing counts its work in taps of the kernel (and values copied): a tap costs about
// a nanosecond, so this many between polls keeps them a few dozen milliseconds apart.
constexpr std::int64_t taps_per_poll = poll_interval * 8;

// Polls once per taps_per_poll units of work handed to it, however they come: a few long
// lines or many short ones.
class PollEvery {
public:
    explicit PollEvery(const Poll& poll) : poll_(poll) {}

    void operator()(std::int64_t work) {
        unpolled_ += work;
        if (unpolled_ >= taps_per_poll) {
            unpolled_ = 0;
            if (poll_) poll_();
        }
    }

private:
    const Poll& poll_;
    std::int64_t unpolled_ = 0;
};

// One value per spatial axis of a D-dimensional grid, in the order of the array's axes.
template <int D>
using PerAxis = std::array<double, static_cast<std::size_t>(D)>;

// The normalised weights of a Gaussian from the centre out to `weights.size() - 1` taps, and
// `tail`: the summed weight of the taps beyond those, on one side, out to the radius.
struct Kernel {
    std::vector<double> weights;
    double tail = 0.0;
};

namespace detail {

// An exp() costs about as much as this many taps.
constexpr std::int64_t exp_work = 8;

// Up to this radius the weights are all computed and summed, as SciPy sums them; beyond it
// sigma is above 16000, where the Euler-Maclaurin sum below is exact to far below a double's
// precision.
constexpr std::int64_t summed_radius = std::int64_t{1} << 16;

// From this sigma on, every weight within a grid is below 1e-130 of the edges' and the
// result is the same double whatever sigma is; the bound keeps sigma squared and four sigma
// finite.
constexpr double largest_sigma = 1e150;

// The sum of exp(-k^2 / (2 sigma^2)) over the integers a <= k <= b, for sigma above 16000:
// the integral plus the Euler-Maclaurin terms of the endpoints and of their first
// derivatives; the next term is below sigma^-3 / 720.
inline double gaussian_sum(double sigma, double a, double b) {
    const double factor = -0.5 / (sigma * sigma);
    const double fa = std::exp(factor * (a * a));
    const double fb = std::exp(factor * (b * b));
    const double scale = std::numbers::sqrt2 * sigma;
    const double integral = sigma * std::sqrt(std::numbers::pi / 2.0) * (std::erfc(a / scale) - std::erfc(b / scale));
    // The derivative of the Gaussian at x is -x / sigma^2 times its value.
    const double slopes = (a * fa - b * fb) / (sigma * sigma) / 12.0;
    return integral + (fa + fb) / 2.0 + slopes;
}

}  // namespace detail

// The kernel of a Gaussian of standard deviation sigma, radius int(4 sigma + 0.5), for a line
// whose taps reach at most `reach` pixels from any of its pixels: weights out to the smaller
// of the radius and reach, each normalised by the sum over the whole radius.  Computed in
// time bounded by the larger of reach and summed_radius.
inline Kernel gaussian_kernel(double sigma, std::int64_t reach, PollEvery& tick) {
    sigma = std::min(sigma, detail::largest_sigma);
    const double radius = std::floor(4.0 * sigma + 0.5);
    const double factor = -0.5 / (sigma * sigma);
    const auto gaussian = [factor](double x) { return std::exp(factor * (x * x)); };
    Kernel kernel;
    if (radius <= static_cast<double>(std::max(reach, detail::summed_radius))) {
        const auto r = static_cast<std::int64_t>(radius);
        std::vector<double> half(static_cast<std::size_t>(r + 1));
        for (std::int64_t k = 0; k <= r; ++k) {
            half[static_cast<std::size_t>(k)] = gaussian(static_cast<double>(k));
            tick(detail::exp_work);
        }
        // From -r to r, as SciPy's kernel lies.
        double sum = 0.0;
        for (std::int64_t k = r; k > 0; --k) sum += half[static_cast<std::size_t>(k)];
        for (std::int64_t k = 0; k <= r; ++k) sum += half[static_cast<std::size_t>(k)];
        tick(2 * r);
        for (double& w : half) w /= sum;
        const std::int64_t kept = std::min(r, reach);
        for (std::int64_t k = r; k > kept; --k) kernel.tail += half[static_cast<std::size_t>(k)];
        half.resize(static_cast<std::size_t>(kept + 1));
        kernel.weights = std::move(half);
        return kernel;
    }
    kernel.weights.resize(static_cast<std::size_t>(reach + 1));
    double inner = 0.0;
    for (std::int64_t k = 0; k <= reach; ++k) {
        kernel.weights[static_cast<std::size_t>(k)] = gaussian(static_cast<double>(k));
        if (k > 0) inner += kernel.weights[static_cast<std::size_t>(k)];
        tick(detail::exp_work);
    }
    const double beyond = detail::gaussian_sum(sigma, static_cast<double>(reach + 1), radius);
    const double sum = kernel.weights[0] + 2.0 * (inner + beyond);
    for (double& w : kernel.weights) w /= sum;
    kernel.tail = beyond / sum;
    return kernel;
}

// Smooths the pixels at px (laid out by grid) along each array axis a by a Gaussian of
// standard deviation sigma[a]; an axis whose sigma is not above 0 is left as it is.  Takes
// a double per value while it runs, and polls about every taps_per_poll taps, within a line
// as well as between them.  The lines of an axis are shared out over the threads of `pool`:
// each is summed as one thread sums it, so the result does not depend on their number.
template <typename T, int D>
void smooth(T* px, const Grid<D>& grid, const PerAxis<D>& sigma, const Poll& poll, const ThreadPool& pool = ThreadPool{}) {
    const std::int64_t channels = grid.channels;
    const std::int64_t values = grid.pixels() * channels;
    if (values == 0 || std::none_of(sigma.begin(), sigma.end(), [](double s) { return s > 0.0; })) return;
    WorkingArray<double> buffer(static_cast<std::size_t>(values));
    {
        double* const to = buffer.data();
        pool.ranges(values, pool.pieces(values), poll, [&](std::int64_t, std::int64_t first, std::int64_t last, const Poll&) {
            std::copy(px + first, px + last, to + first);
        });
    }
    const std::int64_t extent[3] = {grid.depth, grid.height, grid.width};
    PollEvery tick(poll);
    // Axis 0 of the array first: slices for a volume, rows for an image.
    for (int d = 0; d < D; ++d) {
        if (!(sigma[d] > 0.0)) continue;
        const int axis = 3 - D + d;
        const std::int64_t length = extent[axis];
        std::int64_t stride = channels;
        for (int a = axis + 1; a < 3; ++a) stride *= extent[a];
        const std::int64_t lines = values / length;
        const Kernel kernel = gaussian_kernel(sigma[d], length - 1, tick);
        const double* const w = kernel.weights.data();
        const auto reach = static_cast<std::int64_t>(kernel.weights.size()) - 1;
        // Pixels of a line smoothed between two looks at the poll.
        const std::int64_t block = std::max<std::int64_t>(1, taps_per_poll / (reach + 1));
        const std::int64_t pieces = pool.pieces(lines * (length + reach), std::int64_t{1} << 18);
        pool.ranges(lines, pieces, poll, [&](std::int64_t, std::int64_t first, std::int64_t last, const Poll& own) {
            PollEvery ticks(own);
            std::vector<double> line(static_cast<std::size_t>(length + 2 * reach), 0.0);
            for (std::int64_t l = first; l < last; ++l) {
                const std::int64_t o = l / stride;
                const std::int64_t inner = l % stride;
                double* const at = buffer.data() + o * length * stride + inner;
                for (std::int64_t i = 0; i < length + 2 * reach; ++i) {
                    const std::int64_t j = std::clamp<std::int64_t>(i - reach, 0, length - 1);
                    line[static_cast<std::size_t>(i)] = at[j * stride];
                }
                ticks(length + 2 * reach);
                const double* const centre = line.data() + reach;
                // The folded taps, 0 where the kernel fits within the line.
                const double edges = (centre[0] + centre[length - 1]) * kernel.tail;
                for (std::int64_t start = 0; start < length; start += block) {
                    const std::int64_t stop = std::min(length, start + block);
                    for (std::int64_t i = start; i < stop; ++i) {
                        double sum = centre[i] * w[0];
                        sum += edges;
                        for (std::int64_t k = reach; k > 0; --k) sum += (centre[i - k] + centre[i + k]) * w[k];
                        at[i * stride] = sum;
                    }
                    ticks((stop - start) * (reach + 1));
                }
            }
        });
    }
    constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
    pool.ranges(values, pool.pieces(values), poll, [&](std::int64_t, std::int64_t first, std::int64_t last, const Poll& own) {
        PollEvery ticks(own);
        for (std::int64_t start = first; start < last; start += taps_per_poll) {
            const std::int64_t stop = std::min(last, start + taps_per_poll);
            for (std::int64_t i = start; i < stop; ++i) px[i] = static_cast<T>(std::clamp(std::nearbyint(buffer[i]), 0.0, top));
            ticks(stop - start);
        }
    });
}

}  // namespace qor_srm
