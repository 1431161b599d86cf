// qor_srm._join_regions(): the join across chunk faces that the Dask volume module runs on
// the summaries of its chunks (see engine/region_join.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <span>
#include <tuple>

#include "../engine/region_join.hpp"

namespace qor_srm {

namespace py = pybind11;

inline constexpr const char* join_regions_doc = R"(Joins regions of separately segmented chunks across their faces.

sizes (R,), means (R, C) and first (R,): each region's pixel count, channel means in the
engine's pixel space, and first pixel's index in the whole grid's C order.
faces, inner: (edge, diff, lower, upper) arrays, one entry per pair: the pair's edge index
in the whole grid, its difference and the regions of its lower and upper pixel.  faces are
the pairs across chunk faces; inner the pairs within chunks that the min_size pass needs.
max_bound_size: 0, or the region size beyond which the merge bound stops shrinking.
Returns the label of every region, the joined regions numbered by first pixel.)";

template <typename T>
using Input = py::array_t<T, py::array::c_style | py::array::forcecast>;
using PairArrays = std::tuple<Input<std::uint64_t>, Input<std::uint32_t>, Input<std::int64_t>, Input<std::int64_t>>;

namespace detail {

template <typename T>
std::span<const T> view(const Input<T>& array) {
    return {array.data(), static_cast<std::size_t>(array.size())};
}

inline RegionPairs pairs_of(const PairArrays& p) {
    return {view(std::get<0>(p)), view(std::get<1>(p)), view(std::get<2>(p)), view(std::get<3>(p))};
}

}  // namespace detail

// The arrays stay referenced by this frame while the lock is released.
inline py::array_t<std::int64_t> join_regions_array(const Input<std::int64_t>& sizes, const Input<double>& means,
                                                    const Input<std::int64_t>& first, const PairArrays& faces,
                                                    const PairArrays& inner, double Q, int bits, std::int64_t pixels,
                                                    std::int64_t min_size, std::int64_t max_bound_size) {
    if (means.ndim() != 2) throw py::value_error("means must be a 2D array (regions, channels)");
    py::array_t<std::int64_t> labels(sizes.size());
    const std::span<std::int64_t> out(labels.mutable_data(), static_cast<std::size_t>(sizes.size()));
    const py::gil_scoped_release unlocked;
    join_regions(Q, bits, pixels, detail::view(sizes), detail::view(means), static_cast<int>(means.shape(1)),
                 detail::view(first), detail::pairs_of(faces), detail::pairs_of(inner), min_size, out,
                 max_bound_size);
    return labels;
}

}  // namespace qor_srm
