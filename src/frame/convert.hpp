// Parameter kinds: how a Python argument becomes a native value. Each kind is a type with a
// `Native` alias and a static `convert(PyObject*) -> Native` that throws PythonError with a
// Python exception set when the object is refused. The binder adds the "argument '{}': " prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernels/common/views.hpp"
#include "python.hpp"
#include "type_text.hpp"

namespace lumora::frame {

// Raises TypeError "'{type}' object cannot be converted to '{expected}'" and throws PythonError.
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected);

// NumPy arrays are borrowed for the duration of the call; the views point into their buffers.
struct F64Vec {
  static std::string py_type() { return "NDArray[np.float64]"; }
  using Native = VectorView<const double>;
  static Native convert(PyObject* obj);
};
struct F64Mat {
  static std::string py_type() { return "NDArray[np.float64]"; }
  using Native = MatrixView<const double>;
  static Native convert(PyObject* obj);
};
struct I64Mat {
  static std::string py_type() { return "NDArray[np.int64]"; }
  using Native = MatrixView<const std::int64_t>;
  static Native convert(PyObject* obj);
};
struct I64Vec {
  static std::string py_type() { return "NDArray[np.int64]"; }
  using Native = VectorView<const std::int64_t>;
  static Native convert(PyObject* obj);
};
struct I32Vec {
  static std::string py_type() { return "NDArray[np.int32]"; }
  using Native = VectorView<const std::int32_t>;
  static Native convert(PyObject* obj);
};

struct Float {
  static std::string py_type() { return "float"; }
  static std::string py_items_array_type() { return "NDArray[np.number[Any] | np.bool_]"; }
  using Native = double;
  static Native convert(PyObject* obj);
};
struct Int32 {
  static std::string py_type() { return "int"; }
  static std::string py_items_array_type() { return "NDArray[np.integer[Any]]"; }
  using Native = std::int32_t;
  static Native convert(PyObject* obj);
};
struct Int64 {
  static std::string py_type() { return "int"; }
  static std::string py_items_array_type() { return "NDArray[np.integer[Any]]"; }
  using Native = std::int64_t;
  static Native convert(PyObject* obj);
};
// Signed machine-size integer (for lengths and indices).
struct ISize {
  static std::string py_type() { return "int"; }
  static std::string py_items_array_type() { return "NDArray[np.integer[Any]]"; }
  using Native = std::ptrdiff_t;
  static Native convert(PyObject* obj);
};
// Non-negative integer below 2**32.
struct Count {
  static std::string py_type() { return "int"; }
  static std::string py_items_array_type() { return "NDArray[np.integer[Any]]"; }
  using Native = std::uint32_t;
  static Native convert(PyObject* obj);
};
// Non-negative machine-size integer.
struct USize {
  static std::string py_type() { return "int"; }
  static std::string py_items_array_type() { return "NDArray[np.integer[Any]]"; }
  using Native = std::size_t;
  static Native convert(PyObject* obj);
};
// Exactly True or False.
struct Bool {
  static std::string py_type() { return "bool"; }
  using Native = bool;
  static Native convert(PyObject* obj);
};
struct Str {
  static std::string py_type() { return "str"; }
  static std::string py_items_array_type() { return "NDArray[np.str_]"; }
  using Native = std::string;
  static Native convert(PyObject* obj);
};
// Any object, passed through borrowed (the body converts it itself).
struct Object {
  using Native = PyObject*;
  static Native convert(PyObject* obj) { return obj; }
};

// A sequence (never a str) whose items are converted with `Item`; a native copy. A
// one-dimensional NumPy array is such a sequence too, read item by item.
template <class Item>
struct SeqOf {
  using Native = std::vector<typename Item::Native>;
  static std::string py_type() { return sequence_type_text<Item>(); }
  static Native convert(PyObject* obj);
};
using FloatSeq = SeqOf<Float>;

// A float sequence argument that reads a one-dimensional float64 array in place (it is only
// read, and only during the call); any other sequence is converted item by item into an owned
// copy. A day of ticks passed as arrays then costs no per-item conversion.
struct FloatSeqView {
  static std::string py_type() { return FloatSeq::py_type(); }
  struct Native {
    std::vector<double> owned;
    VectorView<const double> view;  // over the array, or over `owned`
  };
  static Native convert(PyObject* obj);
};

// What a kernel bound directly receives for a converted argument: the native value itself,
// except for kinds that keep storage beside a view, whose kernels take the view.
template <class Native>
struct KernelArgument {
  using type = Native;
  static Native&& pass(Native& native) { return std::move(native); }
};
template <>
struct KernelArgument<FloatSeqView::Native> {
  using type = VectorView<const double>;
  static type pass(const FloatSeqView::Native& native) { return native.view; }
};

// None, or a value of kind K.
template <class K>
struct Opt {
  using Native = std::optional<typename K::Native>;
  static std::string py_type() { return kind_type_text<K>() + " | None"; }
  static Native convert(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return K::convert(obj);
  }
};

// Iterates a sequence argument (refusing str and non-sequences), calling `item(PyObject*)` for
// each element in order. `reserve(n)` is called first with the length when it is known.
void for_each_sequence_item(PyObject* obj, void (*reserve)(void*, Py_ssize_t),
                            void (*item)(void*, PyObject*), void* ctx);

template <class Item>
typename SeqOf<Item>::Native SeqOf<Item>::convert(PyObject* obj) {
  Native out;
  for_each_sequence_item(
      obj,
      [](void* ctx, Py_ssize_t n) {
        static_cast<Native*>(ctx)->reserve(static_cast<std::size_t>(n));
      },
      [](void* ctx, PyObject* item) { static_cast<Native*>(ctx)->push_back(Item::convert(item)); },
      &out);
  return out;
}

// Float sequences given as a one-dimensional ndarray of booleans, integers or floats are read in
// one pass: NumPy's cast to float64 gives each item exactly the value float() gives it.
template <>
SeqOf<Float>::Native SeqOf<Float>::convert(PyObject* obj);

}  // namespace lumora::frame
