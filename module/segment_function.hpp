// qor_srm.segment(): the common case in one call, which lets other threads run meanwhile.
//
// The array is checked and copied with the interpreter lock held; the copy is private, so
// the segmentation can then run without the lock: no other thread can write, move or free
// anything it reads.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "../engine/srm_grids.hpp"

namespace qor_srm {

namespace py = pybind11;

inline constexpr const char* segment_doc = R"(Segments a 2D image or 3D volume and returns its regions as labels.

image: a 2D (height, width) or 3D (depth, height, width) array, or anything NumPy turns
    into one, of uint8, uint16, uint32 or bool (segmented as uint8); int8, int16 and int32
    are segmented as the unsigned array image + 2**(bits - 1) of their width.
Q: the complexity; a larger Q keeps more, smaller regions.
return_means: also return every pixel's region mean, truncated toward zero, in the
    input's dtype (for signed input, the mean of the offset pixels minus the offset).

Returns int32 labels of the input's shape (int64 beyond 2**31 - 1 pixels), the regions
numbered 1, 2, ... in the order of their first pixel; with return_means, (labels, means).
The interpreter lock is released while the regions are computed, so calls on other
threads run in parallel; Ctrl-C interrupts a call with KeyboardInterrupt.)";

// Python objects as the function's signature names them; any object passes.
#define QOR_SRM_NAMED_OBJECT(Name) \
    class Name : public py::object { \
        PYBIND11_OBJECT_DEFAULT(Name, object, PyObject_Type) \
        using object::object; \
    }
QOR_SRM_NAMED_OBJECT(ArrayLike);
QOR_SRM_NAMED_OBJECT(Labels);
QOR_SRM_NAMED_OBJECT(Means);
#undef QOR_SRM_NAMED_OBJECT
using Segmented = py::typing::Union<Labels, py::typing::Tuple<Labels, Means>>;

namespace detail {

// The unsigned type that an accepted dtype is segmented as, by its kind and size.
enum class Pixels { u8, u16, u32, unsupported };

inline Pixels pixels_of(const py::dtype& dtype) {
    const char kind = dtype.kind();
    if (kind != 'u' && kind != 'i' && kind != 'b') return Pixels::unsupported;
    switch (dtype.itemsize()) {
        case 1: return Pixels::u8;
        case 2: return kind == 'b' ? Pixels::unsupported : Pixels::u16;
        case 4: return kind == 'b' ? Pixels::unsupported : Pixels::u32;
        default: return Pixels::unsupported;
    }
}

[[noreturn]] inline void refuse_dtype(const py::dtype& dtype) {
    const std::string name = py::str(dtype);
    const std::string accepted = "qor_srm.segment takes arrays of uint8, uint16, uint32, bool, int8, int16 or int32";
    const char kind = dtype.kind();
    if (kind == 'f') {
        throw py::type_error(accepted + ", not " + name +
                             ": scale to an unsigned integer type first, for example for values in [0, 1] "
                             "numpy.round(image * 255).astype(numpy.uint8)");
    }
    if ((kind == 'u' || kind == 'i') && dtype.itemsize() == 8) {
        throw py::type_error(accepted + ", not " + name + ": where the values fit, convert with image.astype(numpy." +
                             (kind == 'u' ? "uint32" : "int32") + ")");
    }
    throw py::type_error(accepted + ", not " + name);
}

// Segments a private copy of `image` (C order, native byte order, the unsigned type of its
// width; signed values shifted by half the range) and returns what segment() promises.
template <typename T, int D>
Segmented segment_private(py::array_t<T> pixels, double Q, bool return_means, const py::array& image) {
    const auto grid = std::make_unique<SRMGrid<T, D>>(PixelBlock<T, D>(std::move(pixels)), Q);
    grid->segment_unlocked();
    py::array labels = grid->get_labels();
    if (!return_means) return Segmented(std::move(labels));
    py::array means = grid->get_result();
    const py::dtype dtype = image.dtype();
    if (dtype.kind() == 'i') {
        means = means.attr("__ixor__")(T{1} << (8 * sizeof(T) - 1)).attr("view")(dtype.attr("newbyteorder")("="));
    }
    return Segmented(py::make_tuple(labels, means));
}

template <typename T>
Segmented segment_as(const py::array& image, double Q, bool return_means) {
    const py::module_ numpy = py::module_::import("numpy");
    // A fresh C-ordered copy in native byte order, whatever the input's layout, read as
    // the unsigned type of its width.
    const py::object native = image.dtype().attr("newbyteorder")("=");
    py::array_t<T> pixels = numpy.attr("array")(image, native, py::arg("order") = "C", py::arg("copy") = true)
                                .attr("view")(py::dtype::of<T>())
                                .template cast<py::array_t<T>>();
    if (image.dtype().kind() == 'i') pixels.attr("__ixor__")(T{1} << (8 * sizeof(T) - 1));
    if (image.ndim() == 2) return segment_private<T, 2>(std::move(pixels), Q, return_means, image);
    return segment_private<T, 3>(std::move(pixels), Q, return_means, image);
}

}  // namespace detail

inline Segmented segment_array(const ArrayLike& image, double Q, bool return_means) {
    const py::array array = py::module_::import("numpy").attr("asarray")(image);
    const detail::Pixels pixels = detail::pixels_of(array.dtype());
    if (pixels == detail::Pixels::unsupported) detail::refuse_dtype(array.dtype());
    if (array.ndim() != 2 && array.ndim() != 3) {
        throw py::value_error("qor_srm.segment takes a 2D image or a 3D volume, not a " +
                              std::to_string(array.ndim()) + "D array");
    }
    switch (pixels) {
        case detail::Pixels::u8: return detail::segment_as<std::uint8_t>(array, Q, return_means);
        case detail::Pixels::u16: return detail::segment_as<std::uint16_t>(array, Q, return_means);
        default: return detail::segment_as<std::uint32_t>(array, Q, return_means);
    }
}

}  // namespace qor_srm

namespace pybind11::detail {

template <>
struct handle_type_name<qor_srm::ArrayLike> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike");
};
template <>
struct handle_type_name<qor_srm::Labels> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.signedinteger]");
};
template <>
struct handle_type_name<qor_srm::Means> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.integer]");
};

}  // namespace pybind11::detail
