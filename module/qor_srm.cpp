// The Python module: six classes, one for each grid and pixel type, and the function for the
// common case, whose front end is pure Python (python/qor_srm_function.py).
#include <pybind11/critical_section.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "../engine/srm_grids.hpp"
#include "constructed_self.hpp"
#include "hierarchy_function.hpp"
#include "float_levels.hpp"
#include "join_function.hpp"
#include "segment_function.hpp"

namespace py = pybind11;
using qor_srm::SRM2D;
using qor_srm::SRM3D;

namespace {

template <template <typename> class G>
constexpr const char* class_prefix = nullptr;
template <>
constexpr const char* class_prefix<SRM2D> = "SRM2D_";
template <>
constexpr const char* class_prefix<SRM3D> = "SRM3D_";

// Calls on one instance run one at a time.  Without the GIL the instance's critical
// section serialises them; with it this costs nothing, and unlike a mutex it cannot
// deadlock against the GIL.
template <typename G, typename Method>
auto serialised(Method method) {
    return [method](qor_srm::ConstructedSelf<G> self) {
        py::scoped_critical_section guard(self.instance);
        return std::invoke(method, *self.grid);
    };
}

template <template <typename> class G, typename T>
void bind_grid(py::module_& m, const char* suffix) {
    py::class_<G<T>>(m, (std::string(class_prefix<G>) + suffix).c_str())
        .def("__init__", &qor_srm::init_once<G<T>, py::array_t<T>>, py::detail::is_new_style_constructor(),
             py::arg("image"), py::arg("Q"))
        .def("segment", serialised<G<T>>(&G<T>::segment))
        .def("get_result", serialised<G<T>>(&G<T>::get_result))
        .def("get_labels", serialised<G<T>>(&G<T>::get_labels))
        .def("region_count", serialised<G<T>>(&G<T>::region_count));
}

}  // namespace

PYBIND11_MODULE(qor_srm, m) {
    m.attr("__doc__") = "Statistical Region Merging (SRM) Segmentation module";
    bind_grid<SRM3D, std::uint8_t>(m, "u8");
    bind_grid<SRM3D, std::uint16_t>(m, "u16");
    bind_grid<SRM3D, std::uint32_t>(m, "u32");
    bind_grid<SRM2D, std::uint8_t>(m, "u8");
    bind_grid<SRM2D, std::uint16_t>(m, "u16");
    bind_grid<SRM2D, std::uint32_t>(m, "u32");
    m.attr("__version__") = QOR_SRM_VERSION;
    // The compiled core of the functions below; they check and convert the arguments.
    m.def("_segment_core", &qor_srm::segment_core, py::arg("image"), py::arg("Q"), py::arg("min_size"),
          py::arg("sigma"), py::arg("bound_pixels"), py::arg("means"), py::arg("region_means"),
          py::arg("levels") = 0, py::arg("mask") = py::none(), py::arg("max_bound_size") = 0,
          py::arg("counted_levels") = 0, py::arg("workers") = 1);
    m.def("_smooth_core", &qor_srm::smooth_core, py::arg("image"), py::arg("sigma"), py::arg("workers") = 1);
    m.def("_hierarchy_core", &qor_srm::hierarchy_core, py::arg("labels"), py::arg("regions"), py::arg("means"),
          py::arg("cue"), py::arg("levels"), py::arg("pixels"), py::arg("max_bound_size"), py::arg("power"),
          py::arg("floor"), py::arg("texture"), py::arg("counted_levels") = 0);
    m.def("_contours_core", &qor_srm::contours_core, py::arg("labels"), py::arg("regions"), py::arg("linkage"));
    m.def("_float_extent", &qor_srm::float_extent, py::arg("pixels"), py::arg("mask"));
    m.def("_float_levels", &qor_srm::float_levels, py::arg("pixels"), py::arg("mask"), py::arg("low"),
          py::arg("high"));
    // For the command: ends the segmentations of its worker threads on Ctrl-C.
    qor_srm::bind_cancellation(m);
    const py::module_ front = py::module_::import("qor_srm_function");
    for (const char* name : {"segment", "_segment_regions", "_smooth"}) m.attr(name) = front.attr(name);
    const py::module_ tree = py::module_::import("qor_srm_hierarchy");
    for (const char* name : {"hierarchy", "Hierarchy"}) m.attr(name) = tree.attr(name);
    // For tests: how many pairs every segmentation holds at once (0: as many as its size
    // allows), so that small grids take the path of large ones; returns the setting before.
    m.def("_pairs_at_once", [](std::uint64_t pairs) { return qor_srm::forced_pairs_at_once.exchange(pairs); },
          py::arg("pairs"));
    // For tests: the fewest pixels a thread's share of a pass holds (0: as the pass's size
    // decides), so that small grids are shared out over threads as large ones are; returns
    // the setting before.
    m.def("_smallest_share", [](std::int64_t pixels) { return qor_srm::forced_share.exchange(pixels); },
          py::arg("pixels"));
    m.def("_join_regions", &qor_srm::join_regions_array, qor_srm::join_regions_doc, py::arg("sizes"), py::arg("first"),
          py::arg("joined"), py::arg("pairs"), py::kw_only(), py::arg("min_size"), py::arg("face") = py::none());
    m.def("_connected_pieces", &qor_srm::connected_pieces_array, qor_srm::connected_pieces_doc, py::arg("labels"));
    // For tests: gives back the working memory kept for the next segmentations, so that a
    // later call under an address-space cap allocates afresh.
    m.def("_release_working_memory", &qor_srm::release_working_memory);
    // For tests: the largest value times size of a region of equal 32-bit pixels joined
    // before the sweep (2**53); returns the setting before.
    m.def("_exact_join_limit", [](std::uint64_t limit) { return qor_srm::exact_join_limit.exchange(limit); },
          py::arg("limit"));
}
