// Bindings of the array entropy functions (value, integer and binned distributions).
#include "frame/registry.hpp"
#include "kernels/entropy/array_entropy.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

// A two-dimensional int64 NumPy array, any strides, read in place (the frame has the float64
// matrix kind only; this one follows the same rules and messages).
struct I64Mat {
  using Native = MatrixView<const std::int64_t>;
  static Native convert(PyObject* obj) {
    if (!PyArray_Check(obj)) raise_wrong_type(obj, "ndarray[int64, 2d]");
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2) {
      PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=%d",
                   PyArray_NDIM(arr), 2);
      throw PythonError{};
    }
    Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT64)));
    if (!PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get()))) {
      Ref from = checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
      Ref to = checked(PyObject_Str(want.get()));
      PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%U, to=%U", from.get(), to.get());
      throw PythonError{};
    }
    return Native(static_cast<const std::int64_t*>(PyArray_DATA(arr)), PyArray_DIM(arr, 0),
                  PyArray_DIM(arr, 1), PyArray_STRIDE(arr, 0), PyArray_STRIDE(arr, 1));
  }
};

// A float for the whole matrix, or one value per column / row when an axis is given.
template <class Whole, class PerAxis>
Ref whole_or_axis(std::optional<std::int32_t> axis, Whole whole, PerAxis per_axis) {
  if (!axis) return to_python(whole());
  return to_python(per_axis(*axis));
}

}  // namespace

const Function calculate_entropy_1d = define(
    "calculate_entropy_1d", "",
    [](VectorView<const double> data) { return entropy::value_entropy(data); },
    required<F64Vec>("data"));

const Function calculate_entropy_2d = define(
    "calculate_entropy_2d", "",
    [](MatrixView<const double> data, std::optional<std::int32_t> axis) {
      return whole_or_axis(
          axis, [&] { return entropy::value_entropy(data); },
          [&](std::int32_t a) { return entropy::value_entropy(data, a); });
    },
    required<F64Mat>("data"), optional<Opt<Int32>>("axis"));

const Function calculate_entropy_discrete_1d = define(
    "calculate_entropy_discrete_1d", "",
    [](VectorView<const std::int64_t> data) { return entropy::integer_entropy(data); },
    required<I64Vec>("data"));

const Function calculate_entropy_discrete_2d = define(
    "calculate_entropy_discrete_2d", "",
    [](MatrixView<const std::int64_t> data, std::optional<std::int32_t> axis) {
      return whole_or_axis(
          axis, [&] { return entropy::integer_entropy(data); },
          [&](std::int32_t a) { return entropy::integer_entropy(data, a); });
    },
    required<I64Mat>("data"), optional<Opt<Int32>>("axis"));

const Function calculate_binned_entropy_1d = define(
    "calculate_binned_entropy_1d", "",
    [](VectorView<const double> data, std::uint32_t n_bins, std::optional<std::string> method) {
      return entropy::binned_entropy(data, n_bins, method);
    },
    required<F64Vec>("data"), required<Count>("n_bins"), optional<Opt<Str>>("bin_method"));

const Function calculate_binned_entropy_2d = define(
    "calculate_binned_entropy_2d", "",
    [](MatrixView<const double> data, std::uint32_t n_bins, std::optional<std::string> method,
       std::optional<std::int32_t> axis) {
      return whole_or_axis(
          axis, [&] { return entropy::binned_entropy(data, n_bins, method); },
          [&](std::int32_t a) { return entropy::binned_entropy(data, n_bins, method, a); });
    },
    required<F64Mat>("data"), required<Count>("n_bins"), optional<Opt<Str>>("bin_method"),
    optional<Opt<Int32>>("axis"));

}  // namespace lumora::bindings
