// The two grids as NumPy sees them: validation of the array handed over, the pixel block
// the engine reads, and the result array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid.hpp"
#include "srm.hpp"

namespace qor_srm {

namespace py = pybind11;

// Owns the reference to the pixels for as long as the engine reads them.  An array that is
// already C-contiguous and aligned is borrowed: read in place, so changes the caller makes
// before segment() are seen; any other layout is copied to C order once.
template <typename T, int D>
class PixelBlock {
public:
    explicit PixelBlock(py::array_t<T> image) : array_(std::move(image)) {
        // Axes from last to first: a missing axis fails on the highest one.
        for (int axis = D - 1; axis >= 0; --axis) extent_[axis] = array_.shape(axis);
        const py::buffer_info view = array_.request();
        if (view.ndim != D) fail("Expected " + std::to_string(D) + "D array, but got " + std::to_string(view.ndim),
                                 "Error: Expected " + std::to_string(D) + "D array");
        if (view.itemsize != static_cast<py::ssize_t>(sizeof(T)))
            fail("Expected int data type, but got item size: " + std::to_string(view.itemsize),
                 "Error: Incorrect data type");
        if (view.ptr == nullptr) fail("img_ptr is null!", "Error: img_ptr is null!");
        constexpr int c_aligned = static_cast<int>(py::array::c_style) | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
        if ((array_.flags() & c_aligned) != c_aligned) array_ = array_.attr("copy")().template cast<py::array_t<T>>();
    }

    const T* data() const { return array_.data(); }

    Grid<D> grid() const {
        Grid<D> g;
        g.width = extent_[D - 1];
        g.height = extent_[D - 2];
        if constexpr (D == 3) g.depth = extent_[0];
        return g;
    }

    std::vector<py::ssize_t> shape() const { return std::vector<py::ssize_t>(extent_, extent_ + D); }

private:
    py::array_t<T> array_;
    py::ssize_t extent_[D] = {};

    [[noreturn]] static void fail(const std::string& diagnostic, const std::string& message) {
        std::cerr << diagnostic << std::endl;
        throw std::runtime_error(message);
    }
};

template <typename T, int D>
class SRMGrid : public SRM<T, D> {
public:
    SRMGrid(py::array_t<T> image, double Q) : SRMGrid(PixelBlock<T, D>(std::move(image)), Q) {}

    SRMGrid(PixelBlock<T, D> block, double Q)
        : SRM<T, D>(Q, block.grid(), block.data()), block_(std::move(block)) {}

    // Runs with the interpreter lock held, as every call of the classes does; Ctrl-C ends
    // it with KeyboardInterrupt.
    void segment() {
        SRM<T, D>::segment([] {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
    }

    // Runs without the interpreter lock, taking it back only to look for Ctrl-C: only for
    // pixels that nothing else can write or free meanwhile (a private copy).
    void segment_unlocked() {
        const py::gil_scoped_release unlocked;
        SRM<T, D>::segment([] {
            const py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
    }

    py::array_t<T> get_result() const {
        py::array_t<T> result(block_.shape());
        this->write_result(result.mutable_data());
        return result;
    }

    // int32 labels while every pixel index fits them, else int64.
    py::array get_labels() const {
        if (wide_labels(this->pixels())) return labels<std::int64_t>();
        return labels<std::int32_t>();
    }

private:
    template <typename Label>
    py::array_t<Label> labels() const {
        py::array_t<Label> out(block_.shape());
        this->write_labels(out.mutable_data());
        return out;
    }

    PixelBlock<T, D> block_;
};

template <typename T>
class SRM2D final : public SRMGrid<T, 2> {
    using SRMGrid<T, 2>::SRMGrid;
};

template <typename T>
class SRM3D final : public SRMGrid<T, 3> {
    using SRMGrid<T, 3>::SRMGrid;
};

}  // namespace qor_srm
