// A float sequence argument that reads a one-dimensional float64 array in place (it is only read,
// and the call scope keeps the array alive); any other sequence is converted item by item into an
// owned copy. Used where long series are typically passed as arrays.
#pragma once

#include <string>
#include <vector>

#include "frame/convert.hpp"
#include "kernels/common/views.hpp"

namespace lumora::bindings {

struct FloatSeqInPlace {
  static std::string py_type() { return "Sequence[float] | NDArray[np.float64]"; }
  struct Native {
    std::vector<double> owned;
    VectorView<const double> view;
  };
  static Native convert(PyObject* obj) {
    if (PyArray_Check(obj)) {
      auto* arr = reinterpret_cast<PyArrayObject*>(obj);
      if (PyArray_NDIM(arr) == 1) {
        frame::Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
        if (PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get())))
          return Native{{}, frame::F64Vec::convert(obj)};
      }
    }
    Native out{frame::FloatSeq::convert(obj), {}};
    out.view = VectorView<const double>(out.owned);  // a moved vector keeps its buffer
    return out;
  }
};

}  // namespace lumora::bindings
