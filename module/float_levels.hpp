// Floating-point pixels onto the 256 levels of uint8, for qor_srm.segment(): one pass for the
// range, one for the levels, and no temporary beside the levels themselves.
//
// Each level is the one NumPy computes in float64 as
// clip(round((v - low) / (high - low) * 255), 0, 255): the same double operations in the same
// order, rounded half to even by nearbyint in the default rounding mode.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qor_srm {

namespace py = pybind11;

namespace detail {

// The pixels' values and the mask's bytes, checked to be C-ordered and of matching extents:
// pixels are (spatial..., channels), the mask one byte per spatial position or absent.
template <typename F>
struct FloatPixels {
    const F* values;
    py::ssize_t positions;
    py::ssize_t channels;
    const bool* inside;  // nullptr: every position is inside

    FloatPixels(const py::array_t<F, py::array::c_style>& pixels, const py::object& mask) {
        if (pixels.ndim() < 1) throw py::value_error("the levels take an array with a channel axis");
        values = pixels.data();
        channels = pixels.shape(pixels.ndim() - 1);
        positions = channels > 0 ? pixels.size() / channels : 0;
        inside = nullptr;
        if (mask.is_none()) return;
        const auto given = mask.cast<py::array_t<bool, py::array::c_style>>();
        if (given.size() != positions) throw py::value_error("the levels take a mask of the spatial shape");
        inside = given.data();
        held = given;
    }

    bool in(py::ssize_t position) const { return inside == nullptr || inside[position]; }

private:
    py::object held;  // keeps the mask's bytes alive
};

template <typename F>
py::tuple extent_of(const py::array_t<F, py::array::c_style>& pixels, const py::object& mask) {
    const FloatPixels<F> p(pixels, mask);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    bool finite = true;
    bool any = false;
    {
        const py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < p.positions; ++i) {
            if (!p.in(i)) continue;
            any = true;
            for (py::ssize_t c = 0; c < p.channels; ++c) {
                const double v = static_cast<double>(p.values[i * p.channels + c]);
                finite = finite && std::isfinite(v);
                low = std::fmin(low, v);
                high = std::fmax(high, v);
            }
        }
    }
    if (!any) return py::make_tuple(true, 0.0, 0.0);
    return py::make_tuple(finite, low, high);
}

template <typename F>
py::array_t<std::uint8_t> levels_of(const py::array_t<F, py::array::c_style>& pixels, const py::object& mask,
                                    double low, double high) {
    const FloatPixels<F> p(pixels, mask);
    py::array_t<std::uint8_t> out(std::vector<py::ssize_t>(pixels.shape(), pixels.shape() + pixels.ndim()));
    std::uint8_t* const at = out.mutable_data();
    const double span = high - low;
    {
        const py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < p.positions; ++i) {
            const bool in = p.in(i);
            for (py::ssize_t c = 0; c < p.channels; ++c) {
                const py::ssize_t k = i * p.channels + c;
                double v = static_cast<double>(p.values[k]);
                // Outside the mask a value that is not finite counts as low: it still feeds
                // the smoothing of its neighbours.
                if (!in && !std::isfinite(v)) v = low;
                const double level = std::nearbyint((v - low) / span * 255.0);
                at[k] = static_cast<std::uint8_t>(level < 0.0 ? 0.0 : level > 255.0 ? 255.0 : level);
            }
        }
    }
    return out;
}

}  // namespace detail

// (all finite, lowest, highest) of the values inside the mask; (True, 0, 0) when none is.
inline py::tuple float_extent(const py::array& pixels, const py::object& mask) {
    if (py::isinstance<py::array_t<float>>(pixels)) return detail::extent_of<float>(pixels, mask);
    return detail::extent_of<double>(pixels, mask);
}

// The levels of uint8 for low < high, in the shape of `pixels`.
inline py::array_t<std::uint8_t> float_levels(const py::array& pixels, const py::object& mask, double low,
                                              double high) {
    if (py::isinstance<py::array_t<float>>(pixels)) return detail::levels_of<float>(pixels, mask, low, high);
    return detail::levels_of<double>(pixels, mask, low, high);
}

}  // namespace qor_srm
