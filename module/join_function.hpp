// qor_srm._join_regions(): the join across chunk faces that the Dask volume module runs on
// the summaries of its chunks (see engine/region_join.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "../engine/region_join.hpp"

namespace qor_srm {

namespace py = pybind11;

inline constexpr const char* join_regions_doc = R"(Joins regions of separately segmented chunks across their faces.

sizes (R,) and first (R,): each region's pixel count and first pixel's index in the whole
grid's C order.  joined: (lower, upper) arrays of regions to make one.  pairs: (edge, diff,
lower, upper) arrays, one entry per pair: the pair's edge index in the whole grid, its
difference and the regions of its lower and upper pixel, every pair that the min_size pass
needs.  face: None, or (lower_count, lower_sums, upper_count, upper_sums, Q, levels, counted_levels,
pixels, max_bound_size): per joined entry the pixels each region holds on its side of the
face and their sums per channel (rows of int64), and the merge test (counted_levels and
max_bound_size 0 for none);
then only the entries whose two sides pass the test are joined.  Returns the label of every
region, the joined regions numbered by first pixel.)";

// Arrays of another type or order are converted on the way in, so the code below can treat each as
// one contiguous run of T.
template <typename T>
using Input = py::array_t<T, py::array::c_style | py::array::forcecast>;
using PairArrays = std::tuple<Input<std::uint64_t>, Input<std::uint32_t>, Input<std::int64_t>, Input<std::int64_t>>;

namespace detail {

// A span owns nothing: the array must stay referenced while the span is used. It is flat whatever
// the array's axes, so a (rows, channels) array of sums becomes its rows one after another.
template <typename T>
std::span<const T> view(const Input<T>& array) {
    return {array.data(), static_cast<std::size_t>(array.size())};
}

inline RegionPairs pairs_of(const PairArrays& p) {
    return {view(std::get<0>(p)), view(std::get<1>(p)), view(std::get<2>(p)), view(std::get<3>(p))};
}

}  // namespace detail

using FaceArrays = std::tuple<Input<std::int64_t>, Input<std::int64_t>, Input<std::int64_t>, Input<std::int64_t>, double,
                              std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

// The arrays stay referenced by this frame while the lock is released.
inline py::array_t<std::int64_t> join_regions_array(const Input<std::int64_t>& sizes, const Input<std::int64_t>& first,
                                                    const std::tuple<Input<std::int64_t>, Input<std::int64_t>>& joined,
                                                    const PairArrays& pairs, std::int64_t min_size,
                                                    const std::optional<FaceArrays>& face) {
    // Both arrays and spans are set up before the lock is released, since allocating a NumPy array
    // needs it. The engine then writes one label per region straight into this memory.
    py::array_t<std::int64_t> labels(sizes.size());
    const std::span<std::int64_t> out(labels.mutable_data(), static_cast<std::size_t>(sizes.size()));
    // Declared outside the `if` because join_regions receives pointers to them. Without `face`
    // both stay empty and null pointers are passed, so the listed entries are joined untested.
    std::optional<FaceStatistics> statistics;
    std::optional<MergeTest> test;
    if (face) {
        const auto& [lower_count, lower_sum, upper_count, upper_sum, Q, levels, counted, pixels, cap] = *face;
        if (levels < 1 || pixels < 1 || cap < 0) throw py::value_error("the face test needs levels and pixels of 1 or more");
        const std::size_t rows = static_cast<std::size_t>(lower_count.size());
        // The channel count is derived from the sizes: 10 rows with 30 sums give 3 channels. With
        // no rows there is nothing to divide by, and 1 is used.
        const std::size_t channels = rows ? static_cast<std::size_t>(lower_sum.size()) / rows : 1;
        // The spans point into the arrays held by `face`, an argument that lives until this
        // function returns.
        statistics = FaceStatistics{detail::view(lower_count), detail::view(lower_sum), detail::view(upper_count),
                                    detail::view(upper_sum), channels};
        test.emplace(Q, Levels{levels}, pixels, cap, Levels{counted});
    }
    // Last of the locals, so the lock is back before any of them is destroyed; returning `labels`
    // moves or elides it and changes no reference count.
    const py::gil_scoped_release unlocked;
    join_regions(detail::view(sizes), detail::view(first), detail::view(std::get<0>(joined)),
                 detail::view(std::get<1>(joined)), detail::pairs_of(pairs), min_size, out,
                 statistics ? &*statistics : nullptr, test ? &*test : nullptr);
    return labels;
}

inline constexpr const char* connected_pieces_doc = R"(Labels each connected piece of each region of a labelled image or volume.

Returns int64 labels of labels' shape, numbered 1, 2, ... in the C order of each piece's
first pixel; pixels are neighbours along the axes.)";

// Input of any numeric type arrives here as int64 in C order, the order in which the pieces are
// numbered.
inline py::array_t<std::int64_t> connected_pieces_array(const Input<std::int64_t>& labels) {
    if (labels.ndim() != 2 && labels.ndim() != 3) throw py::value_error("labels must be 2D or 3D");
    // The extents, slowest axis first, serve twice: as the shape of the result and as the grid's
    // description for the engine, so a (4, 5, 6) volume yields pieces of the same shape.
    const std::vector<std::int64_t> extents(labels.shape(), labels.shape() + labels.ndim());
    py::array_t<std::int64_t> pieces(extents);
    // The result has the labels' shape, so the labels' size is also the length of the output.
    const std::span<std::int64_t> out(pieces.mutable_data(), static_cast<std::size_t>(labels.size()));
    const py::gil_scoped_release unlocked;
    connected_pieces(detail::view(labels), extents, out);
    return pieces;
}

}  // namespace qor_srm
