// A Python module whose functions return the labels of 8-bit grids as the classes
// (get_labels) and the function's core (ChannelGrid::take_labels) make them, over a partition
// that keeps nothing: grids of 2^31 pixels then take only the address space of their pixels,
// and the labels array shows the dtype chosen for them as soon as it is asked for.
#include "recording_partition.hpp"
#include "../../module/segment_function.hpp"

namespace py = pybind11;

PYBIND11_MODULE(label_dtype, m) {
    // image: (height, width) or (depth, height, width).
    m.def("class_labels", [](py::array_t<std::uint8_t> image) {
        if (image.ndim() == 2) return qor_srm::SRM2D<std::uint8_t>(image, 32.0).get_labels();
        return qor_srm::SRM3D<std::uint8_t>(image, 32.0).get_labels();
    });
    // pixels: as image, with one more axis of one channel.
    m.def("function_labels", [](py::array_t<std::uint8_t> pixels) {
        if (pixels.ndim() == 3) return qor_srm::ChannelGrid<std::uint8_t, 2>(pixels, 32.0, 0).take_labels();
        return qor_srm::ChannelGrid<std::uint8_t, 3>(pixels, 32.0, 0).take_labels();
    });
}
