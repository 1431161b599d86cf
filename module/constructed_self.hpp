// The `self` of a method call, refused unless __init__ has built its grid object.
//
// pybind11 hands a method a reference to the instance's value storage even when no
// constructor ever ran there (an instance made by cls.__new__(cls), or one whose __init__
// failed); calling into it would run on uninitialised memory.  This caster loads `self`
// only from an instance whose holder is constructed, so such a call ends in TypeError,
// and it keeps the Python instance at hand for the per-instance critical section.
#pragma once

#include <pybind11/pybind11.h>

namespace qor_srm {

template <typename G>
struct ConstructedSelf {
    G* grid = nullptr;
    pybind11::handle instance;
};

}  // namespace qor_srm

namespace pybind11::detail {

template <typename G>
struct type_caster<qor_srm::ConstructedSelf<G>> {
    PYBIND11_TYPE_CASTER(qor_srm::ConstructedSelf<G>, make_caster<G>::name);

    bool load(handle src, bool) {
        const type_info* info = get_type_info(typeid(G));
        if (info == nullptr || !isinstance(src, handle(reinterpret_cast<PyObject*>(info->type)))) return false;
        const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
        if (!v_h || !v_h.holder_constructed()) return false;
        value = {v_h.template value_ptr<G>(), src};
        return true;
    }
};

}  // namespace pybind11::detail
