// The compiled core of qor_srm.segment(), which lets other threads run while it computes.
//
// python/qor_srm_function.py checks the arguments and hands over an integer array whose
// last axis holds the channels.  Here it is copied with the interpreter lock held; the copy
// is private, so the smoothing and the segmentation can then run without the lock: no
// other thread can write, move or free anything they read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../engine/smooth.hpp"
#include "../engine/srm_grids.hpp"
#include "cancellation.hpp"

namespace qor_srm {

namespace py = pybind11;

// A segmentation of a private C-ordered copy whose last axis holds the channels, of all its
// pixels or of those a private mask (a byte a pixel) holds inside, whose count is then the
// N of the merge bound unless bound_pixels says otherwise.
template <typename T, int D>
class ChannelGrid : public SRM<T, D> {
public:
    ChannelGrid(py::array_t<T> pixels, double Q, std::int64_t bound_pixels, std::uint64_t levels = 0,
                std::optional<py::array_t<std::uint8_t>> inside = std::nullopt, std::int64_t max_bound_size = 0,
                std::uint64_t counted_levels = 0)
        : SRM<T, D>(Q, grid_of(pixels), pixels.data(), bound_pixels > 0 ? bound_pixels : count_of(inside), levels,
                    max_bound_size, counted_levels),
          pixels_(std::move(pixels)), inside_(std::move(inside)) {
        if (inside_) this->set_inside(inside_->data());
    }

    // Smooths (sigma: one per spatial axis), then segments, without the interpreter lock,
    // taking it back only to look for Ctrl-C.
    void segment_unlocked(const PerAxis<D>& sigma) {
        T* const px = pixels_.mutable_data();
        const Poll poll = [this] { interrupt_poll(); };
        const py::gil_scoped_release unlocked;
        smooth(px, this->grid, sigma, poll);
        SRM<T, D>::segment(poll);
    }

    void smooth_unlocked(const PerAxis<D>& sigma) {
        T* const px = pixels_.mutable_data();
        const Poll poll = [this] { interrupt_poll(); };
        const py::gil_scoped_release unlocked;
        smooth(px, this->grid, sigma, poll);
    }

    // The labels, handed over to NumPy without a copy: afterwards the grid has none.
    py::array take_labels() {
        std::vector<py::ssize_t> shape(pixels_.shape(), pixels_.shape() + D);
        if (wide_labels(this->pixels())) return labels_of<std::int64_t>(shape);
        return labels_of<std::int32_t>(shape);
    }

    py::array_t<T> means() const {
        py::array_t<T> out(std::vector<py::ssize_t>(pixels_.shape(), pixels_.shape() + D + 1));
        this->write_result(out.mutable_data());
        return out;
    }

    // The engine's region means, one row a region.
    py::array_t<double> region_means() const {
        const auto& means = this->partition.region_means();
        py::array_t<double> out({static_cast<py::ssize_t>(this->region_count()), pixels_.shape(D)});
        std::copy(means.begin(), means.end(), out.mutable_data());
        return out;
    }

    py::array_t<T> values() const { return pixels_; }

private:
    py::array_t<T> pixels_;
    std::optional<py::array_t<std::uint8_t>> inside_;
    // Taken on the calling thread, whose Cancellation (if any) ends this segmentation.
    const CancelFlag cancel_ = current_cancellation();

    void interrupt_poll() const {
        throw_if_cancelled(cancel_);
        const py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    static std::int64_t count_of(const std::optional<py::array_t<std::uint8_t>>& inside) {
        if (!inside) return 0;
        const std::uint8_t* const at = inside->data();
        return std::count_if(at, at + inside->size(), [](std::uint8_t b) { return b != 0; });
    }

    static Grid<D> grid_of(const py::array_t<T>& pixels) {
        Grid<D> g;
        g.width = pixels.shape(D - 1);
        g.height = pixels.shape(D - 2);
        if constexpr (D == 3) g.depth = pixels.shape(0);
        g.channels = pixels.shape(D);
        return g;
    }

    template <typename Label>
    py::array_t<Label> labels_of(const std::vector<py::ssize_t>& shape) {
        auto labels = std::make_unique<WorkingArray<Label>>(this->partition.template release_labels<Label>());
        if (labels->empty()) {  // nothing segmented: written as the partition's state says
            py::array_t<Label> out(shape);
            this->write_labels(out.mutable_data());
            return out;
        }
        const py::capsule owner(labels.get(), [](void* held) { delete static_cast<WorkingArray<Label>*>(held); });
        Label* const data = labels.release()->data();
        return py::array_t<Label>(shape, data, owner);
    }
};

namespace detail {

// What the core is asked for besides the labels.
struct Request {
    double Q;
    std::int64_t min_size;
    std::vector<double> sigma;  // one per spatial axis, or none for no smoothing
    std::int64_t bound_pixels;
    bool means;
    bool region_means;
    std::uint64_t levels;          // 0: the pixel type's
    py::object mask;               // None, or a bool per pixel of the spatial shape
    std::int64_t max_bound_size;   // 0: the bound shrinks at every size
    std::uint64_t counted_levels;  // 0: levels
};

// A fresh C-ordered copy in native byte order, read as the unsigned type of its width, signed
// values shifted by half the range.
template <typename T>
py::array_t<T> private_copy(const py::array& image) {
    const py::object native = image.dtype().attr("newbyteorder")("=");
    py::array_t<T> pixels = py::module_::import("numpy")
                                .attr("array")(image, native, py::arg("order") = "C", py::arg("copy") = true)
                                .attr("view")(py::dtype::of<T>())
                                .template cast<py::array_t<T>>();
    if (image.dtype().kind() == 'i') pixels.attr("__ixor__")(T{1} << (8 * sizeof(T) - 1));
    return pixels;
}

// Pixel values back in the dtype of `image`: signed ones lose the shift again.
template <typename T>
py::object as_input(py::array_t<T> values, const py::array& image) {
    if (image.dtype().kind() != 'i') return std::move(values);
    return values.attr("__ixor__")(T{1} << (8 * sizeof(T) - 1)).attr("view")(image.dtype().attr("newbyteorder")("="));
}

// A private byte per pixel, 1 inside, of the spatial shape of `image`; nothing for None.
inline std::optional<py::array_t<std::uint8_t>> private_mask(const py::object& mask, const py::array& image) {
    if (mask.is_none()) return std::nullopt;
    const py::array given = py::array::ensure(mask);
    if (!given || given.dtype().kind() != 'b') throw py::type_error("the core takes a bool mask");
    if (given.ndim() != image.ndim() - 1 || !std::equal(given.shape(), given.shape() + given.ndim(), image.shape()))
        throw py::value_error("the core takes a mask of the image's spatial shape");
    return py::module_::import("numpy")
        .attr("array")(given, py::dtype::of<std::uint8_t>(), py::arg("order") = "C", py::arg("copy") = true)
        .template cast<py::array_t<std::uint8_t>>();
}

// sigma as the engine takes it, one per spatial axis; none given is 0 on every axis.
template <int D>
PerAxis<D> sigma_per_axis(const std::vector<double>& sigma) {
    PerAxis<D> out{};
    if (sigma.empty()) return out;
    if (sigma.size() != D) throw py::value_error("the core takes one sigma per spatial axis");
    std::copy(sigma.begin(), sigma.end(), out.begin());
    return out;
}

template <typename T, int D>
py::tuple segment_channels(const py::array& image, const Request& r) {
    const PerAxis<D> sigma = sigma_per_axis<D>(r.sigma);
    if (r.levels > (std::uint64_t{1} << (8 * sizeof(T)))) throw py::value_error("the core takes at most 2^bits levels");
    const auto grid = std::make_unique<ChannelGrid<T, D>>(private_copy<T>(image), r.Q, r.bound_pixels, r.levels,
                                                          private_mask(r.mask, image), r.max_bound_size,
                                                          r.counted_levels);
    grid->set_min_size(r.min_size);
    grid->segment_unlocked(sigma);
    // The means are read through the labels, which go last.
    const py::object means = r.means ? as_input<T>(grid->means(), image) : py::none();
    const py::object region_means = r.region_means ? py::object(grid->region_means()) : py::none();
    return py::make_tuple(grid->take_labels(), means, region_means);
}

template <typename T>
py::tuple segment_as(const py::array& image, const Request& r) {
    if (image.ndim() == 3) return segment_channels<T, 2>(image, r);
    return segment_channels<T, 3>(image, r);
}

template <typename T, int D>
py::object smooth_channels(const py::array& image, const std::vector<double>& sigma) {
    const PerAxis<D> per_axis = sigma_per_axis<D>(sigma);
    ChannelGrid<T, D> grid(private_copy<T>(image), 32.0, 0);
    grid.smooth_unlocked(per_axis);
    return as_input<T>(grid.values(), image);
}

template <typename T>
py::object smooth_as(const py::array& image, const std::vector<double>& sigma) {
    if (image.ndim() == 3) return smooth_channels<T, 2>(image, sigma);
    return smooth_channels<T, 3>(image, sigma);
}

// The unsigned width an integer dtype is segmented as, in bytes; 0 for any other dtype.
inline int width_of(const py::array& image) {
    const py::dtype dtype = image.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'b') return size == 1 ? 1 : 0;
    if ((kind == 'u' || kind == 'i') && (size == 1 || size == 2 || size == 4)) return static_cast<int>(size);
    return 0;
}

inline void check(const py::array& image) {
    if (width_of(image) == 0) throw py::type_error("the core takes 8-, 16- or 32-bit integer pixels or bool");
    if (image.ndim() != 3 && image.ndim() != 4) throw py::value_error("the core takes 2 or 3 axes and channels");
    if (image.shape(image.ndim() - 1) < 1) throw py::value_error("the core takes at least one channel");
}

}  // namespace detail

// labels, then the means of the input's shape and dtype (or None), then the region means
// (or None).  The arguments are checked by the Python front end; what would be unsafe here
// is checked again.
// levels: the number of values the pixels can take, 0 for their type's; mask: None or a bool
// array of the spatial shape, False outside; max_bound_size: 0, or the region size beyond
// which the merge bound stops shrinking; counted_levels: 0, or the levels at most that the
// count term of a region's bound counts (min(counted_levels, n) in place of min(levels, n)).
inline py::tuple segment_core(const py::array& image, double Q, std::int64_t min_size, std::vector<double> sigma,
                              std::int64_t bound_pixels, bool means, bool region_means, std::uint64_t levels,
                              const py::object& mask, std::int64_t max_bound_size, std::uint64_t counted_levels) {
    detail::check(image);
    const detail::Request r{Q, min_size, std::move(sigma), bound_pixels, means,
                            region_means, levels, mask, max_bound_size, counted_levels};
    switch (detail::width_of(image)) {
        case 1: return detail::segment_as<std::uint8_t>(image, r);
        case 2: return detail::segment_as<std::uint16_t>(image, r);
        default: return detail::segment_as<std::uint32_t>(image, r);
    }
}

// The pixels smoothed as segment_core() smooths them, in the input's shape and dtype.
inline py::object smooth_core(const py::array& image, const std::vector<double>& sigma) {
    detail::check(image);
    switch (detail::width_of(image)) {
        case 1: return detail::smooth_as<std::uint8_t>(image, sigma);
        case 2: return detail::smooth_as<std::uint16_t>(image, sigma);
        default: return detail::smooth_as<std::uint32_t>(image, sigma);
    }
}

}  // namespace qor_srm
