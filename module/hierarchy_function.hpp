// The compiled core of qor_srm.hierarchy(): the merges of the tree over a segmentation's
// regions, and the contour map of a tree.  python/qor_srm_hierarchy.py checks and prepares
// the arrays, which are its own: nothing else holds them while the lock is released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "../engine/hierarchy.hpp"
#include "cancellation.hpp"

namespace qor_srm {

namespace py = pybind11;

namespace detail {

// A NumPy array already in C order and of type T is taken without a copy; anything else is
// converted first, forcecast allowing casts that can lose values. The type checks therefore have
// to come before the cast, as the core functions below do for labels and cue.
template <typename T>
using Dense = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Ctrl-C, or the Cancellation of the calling thread (taken while it holds the lock).
inline Poll interrupt_check() {
    // The flag is fetched once, here, because the list of entered Cancellations is thread-local
    // and belongs to the thread that builds the Poll. The captured shared pointer also keeps the
    // flag alive as long as the Poll exists.
    return [cancel = current_cancellation()] {
        throw_if_cancelled(cancel);
        // Polls run while the interpreter lock is released, and PyErr_CheckSignals needs it, so it
        // is taken for this check only. The flag test above comes first and needs no lock unless
        // it throws.
        const py::gil_scoped_acquire locked;
        // A nonzero result means a signal handler raised a Python exception, which is carried out
        // through the engine as a C++ one. Python runs handlers only on the main thread, so
        // elsewhere the flag is what ends the work.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
}

template <int D>
Grid<D> spatial_grid(const py::array& labels, std::int64_t channels) {
    Grid<D> g;
    // Axes count from the last, so the same lines serve both dimensions: a (5, 6) image gives
    // height 5 and width 6, and a (4, 5, 6) volume adds depth 4.
    g.width = labels.shape(D - 1);
    g.height = labels.shape(D - 2);
    if constexpr (D == 3) g.depth = labels.shape(0);
    g.channels = channels;
    return g;
}

// The merges as SciPy's linkage matrix: a, b, level, leaves.
inline py::array_t<double> linkage_of(const std::vector<Merge>& merges) {
    // One row per merge in the order given; with no merges the result has shape (0, 4), which
    // contours_core accepts for 0 or 1 regions.
    py::array_t<double> out({static_cast<py::ssize_t>(merges.size()), py::ssize_t{4}});
    double* at = out.mutable_data();
    for (const Merge& m : merges) {
        *at++ = static_cast<double>(m.a);
        *at++ = static_cast<double>(m.b);
        *at++ = m.level;
        *at++ = static_cast<double>(m.leaves);
    }
    return out;
}

template <typename Label, typename T, int D>
py::array_t<double> merges_as(const py::array& labels, std::int64_t regions, const Dense<double>& means,
                              const py::array& cue, const MergeTest& test, BoundaryCue how) {
    // These two locals own what the engine reads: the caller's array, or the converted copy. They
    // must outlive the merge call, which sees only raw pointers.
    const Dense<Label> l = labels.cast<Dense<Label>>();
    const Dense<T> c = cue.cast<Dense<T>>();
    // The cue has one axis more than the labels, so index D is its channel axis.
    const Grid<D> g = spatial_grid<D>(labels, cue.shape(D));
    std::vector<Merge> merges;
    const Poll poll = interrupt_check();
    {
        // The braces end the unlocked stretch before linkage_of, which allocates a NumPy array and
        // so needs the lock. If a poll throws, unwinding takes the lock back as well.
        const py::gil_scoped_release unlocked;
        merges = merge_hierarchy<Label, T, D>(l.data(), regions,
                                              {means.data(), static_cast<std::size_t>(means.size())}, c.data(), g,
                                              test, how, poll);
    }
    return linkage_of(merges);
}

template <typename Label, int D>
py::array_t<double> merges_by_cue(const py::array& labels, std::int64_t regions, const Dense<double>& means,
                                  const py::array& cue, const MergeTest& test, BoundaryCue how) {
    // Dispatches on the bytes per value. hierarchy_core has already refused 8-byte values and
    // kinds other than unsigned, so the default case is the 4-byte one.
    switch (cue.dtype().itemsize()) {
        case 1: return merges_as<Label, std::uint8_t, D>(labels, regions, means, cue, test, how);
        case 2: return merges_as<Label, std::uint16_t, D>(labels, regions, means, cue, test, how);
        default: return merges_as<Label, std::uint32_t, D>(labels, regions, means, cue, test, how);
    }
}

template <typename Label, int D>
py::array_t<double> contours_as(const py::array& labels, std::int64_t regions, const Dense<double>& linkage) {
    const Dense<Label> l = labels.cast<Dense<Label>>();
    std::vector<Merge> merges(static_cast<std::size_t>(linkage.shape(0)));
    const double* at = linkage.data();
    for (Merge& m : merges) {
        // Reads a row back in the column order linkage_of writes. Region numbers and leaf counts
        // travel as doubles, which hold integers exactly up to 2^53, so the casts restore them
        // unchanged.
        m = {static_cast<std::int64_t>(at[0]), static_cast<std::int64_t>(at[1]), at[2], static_cast<std::int64_t>(at[3])};
        at += 4;
    }
    py::array_t<double> out(std::vector<py::ssize_t>(labels.shape(), labels.shape() + D));
    double* const o = out.mutable_data();
    const Grid<D> g = spatial_grid<D>(labels, 1);
    const Poll poll = interrupt_check();
    // Declared last, so it is destroyed first: the lock is held again before the Poll and the
    // array references above are released.
    const py::gil_scoped_release unlocked;
    contour_map<Label, D>(l.data(), regions, merges, g, o, poll);
    return out;
}

inline void check_labels(const py::array& labels, std::int64_t regions) {
    if (labels.ndim() != 2 && labels.ndim() != 3) throw py::value_error("the core takes 2 or 3 spatial axes");
    // The two widths let through are exactly the two Label types that the `wide` switches choose
    // between.
    if (labels.dtype().kind() != 'i' || (labels.dtype().itemsize() != 4 && labels.dtype().itemsize() != 8))
        throw py::type_error("the core takes int32 or int64 labels");
    if (regions < 0) throw py::value_error("the core takes a count of regions of 0 or more");
}

}  // namespace detail

// labels: 1 .. regions, 0 outside; means: (regions, channels); cue: unsigned pixels of the
// spatial shape with channels last.  The merge test's bound is that of Q = 1, of `levels`
// values and `pixels` pixels, with max_bound_size and counted_levels as segment() takes them.
inline py::array_t<double> hierarchy_core(const py::array& labels, std::int64_t regions,
                                          const detail::Dense<double>& means, const py::array& cue,
                                          std::uint64_t levels, std::int64_t pixels, std::int64_t max_bound_size,
                                          double power, double floor, double texture,
                                          std::uint64_t counted_levels) {
    detail::check_labels(labels, regions);
    // The axis count is compared first, so the shape comparison never reads past the end of the
    // cue's shape: labels (5, 6) go with a cue (5, 6, channels).
    if (cue.ndim() != labels.ndim() + 1 || !std::equal(labels.shape(), labels.shape() + labels.ndim(), cue.shape()))
        throw py::value_error("the core takes a cue of the labels' shape and channels");
    // An 8-byte cue would otherwise reach the 4-byte default case of merges_by_cue and be narrowed
    // silently by the cast.
    if (cue.dtype().kind() != 'u' || cue.dtype().itemsize() == 8) throw py::type_error("the core takes an unsigned cue");
    if (means.ndim() != 2 || means.shape(0) != regions || means.shape(1) != cue.shape(cue.ndim() - 1))
        throw py::value_error("the core takes a mean per region and channel");
    if (levels < 2 || levels > (std::uint64_t{1} << 32)) throw py::value_error("the core takes 2 to 2^32 levels");
    const MergeTest test(1.0, Levels{levels}, pixels, max_bound_size, Levels{counted_levels});
    const BoundaryCue how{power, floor, texture};
    const bool wide = labels.dtype().itemsize() == 8;
    if (labels.ndim() == 2)
        return wide ? detail::merges_by_cue<std::int64_t, 2>(labels, regions, means, cue, test, how)
                    : detail::merges_by_cue<std::int32_t, 2>(labels, regions, means, cue, test, how);
    return wide ? detail::merges_by_cue<std::int64_t, 3>(labels, regions, means, cue, test, how)
                : detail::merges_by_cue<std::int32_t, 3>(labels, regions, means, cue, test, how);
}

inline py::array_t<double> contours_core(const py::array& labels, std::int64_t regions,
                                         const detail::Dense<double>& linkage) {
    detail::check_labels(labels, regions);
    // Joining n regions into one tree takes n - 1 merges: 5 regions need 4 rows, 1 region none.
    // The max keeps 0 regions at 0 rows instead of -1.
    if (linkage.ndim() != 2 || linkage.shape(1) != 4 || linkage.shape(0) != std::max<std::int64_t>(regions - 1, 0))
        throw py::value_error("the core takes a linkage of regions - 1 rows");
    const bool wide = labels.dtype().itemsize() == 8;
    if (labels.ndim() == 2)
        return wide ? detail::contours_as<std::int64_t, 2>(labels, regions, linkage)
                    : detail::contours_as<std::int32_t, 2>(labels, regions, linkage);
    return wide ? detail::contours_as<std::int64_t, 3>(labels, regions, linkage)
                : detail::contours_as<std::int32_t, 3>(labels, regions, linkage);
}

}  // namespace qor_srm
