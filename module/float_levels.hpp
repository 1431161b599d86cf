// Floating-point pixels onto the 256 levels of uint8, for qor_srm.segment(): one pass for the
// range, one for the levels, and no temporary beside the levels themselves.
//
// Each level is the one NumPy computes in float64 as
// clip(round((v - low) / (high - low) * 255), 0, 255): the same double operations in the same
// order, rounded half to even.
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
    // In the pixels' own type, where the extremes are exact: plain comparisons the compiler
    // can vectorise, with a NaN (never below nor above anything) caught by the finite test.
    F low = std::numeric_limits<F>::infinity();
    F high = -low;
    bool finite = true;
    bool any = false;
    const auto take = [&](const F* values, py::ssize_t n) {
        for (py::ssize_t k = 0; k < n; ++k) {
            const F v = values[k];
            finite &= std::isfinite(v);
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
    };
    {
        const py::gil_scoped_release unlocked;
        if (p.inside == nullptr) {
            take(p.values, p.positions * p.channels);
            any = p.positions * p.channels > 0;
        } else {
            for (py::ssize_t i = 0; i < p.positions; ++i) {
                if (!p.inside[i]) continue;
                any = true;
                take(p.values + i * p.channels, p.channels);
            }
        }
    }
    if (!any) return py::make_tuple(true, 0.0, 0.0);
    return py::make_tuple(finite, static_cast<double>(low), static_cast<double>(high));
}

template <typename F>
py::array_t<std::uint8_t> levels_of(const py::array_t<F, py::array::c_style>& pixels, const py::object& mask,
                                    double low, double high) {
    const FloatPixels<F> p(pixels, mask);
    py::array_t<std::uint8_t> out(std::vector<py::ssize_t>(pixels.shape(), pixels.shape() + pixels.ndim()));
    std::uint8_t* const at = out.mutable_data();
    const double span = high - low;
    // Clamping to 0 .. 255 before rounding gives what rounding and then clipping gives, and
    // in that range adding and taking away 2^52 rounds half to even, as NumPy's round does,
    // without a call a value.  A NaN (an infinite span) becomes 0.
    const auto level = [low, span](double v) {
        const double x = (v - low) / span * 255.0;
        const double clamped = !(x > 0.0) ? 0.0 : x > 255.0 ? 255.0 : x;
        return static_cast<std::uint8_t>((clamped + 0x1p52) - 0x1p52);
    };
    {
        const py::gil_scoped_release unlocked;
        if (p.inside == nullptr) {
            const py::ssize_t n = p.positions * p.channels;
            for (py::ssize_t k = 0; k < n; ++k) at[k] = level(static_cast<double>(p.values[k]));
        } else {
            for (py::ssize_t i = 0; i < p.positions; ++i) {
                const bool in = p.in(i);
                for (py::ssize_t c = 0; c < p.channels; ++c) {
                    const py::ssize_t k = i * p.channels + c;
                    const double v = static_cast<double>(p.values[k]);
                    // Outside the mask a value that is not finite counts as low: it still
                    // feeds the smoothing of its neighbours.
                    at[k] = level(in || std::isfinite(v) ? v : low);
                }
            }
        }
    }
    return out;
}

// The values are read as F, which must be aligned to F: an array viewing a buffer of bytes
// (a file's, read in place, or an odd offset into one) need not be, and C-ordered does not
// imply aligned.  Such an array is copied first, as NumPy's own loops copy it.
inline py::array aligned(const py::array& pixels) {
    return py::module_::import("numpy").attr("require")(pixels, py::none(), py::make_tuple("C", "A")).cast<py::array>();
}

}  // namespace detail

// (all finite, lowest, highest) of the values inside the mask; (True, 0, 0) when none is.
inline py::tuple float_extent(const py::array& given, const py::object& mask) {
    const py::array pixels = detail::aligned(given);
    if (py::isinstance<py::array_t<float>>(pixels)) return detail::extent_of<float>(pixels, mask);
    return detail::extent_of<double>(pixels, mask);
}

// The levels of uint8 for low < high, in the shape of `pixels`.
inline py::array_t<std::uint8_t> float_levels(const py::array& given, const py::object& mask, double low,
                                              double high) {
    const py::array pixels = detail::aligned(given);
    if (py::isinstance<py::array_t<float>>(pixels)) return detail::levels_of<float>(pixels, mask, low, high);
    return detail::levels_of<double>(pixels, mask, low, high);
}

}  // namespace qor_srm
