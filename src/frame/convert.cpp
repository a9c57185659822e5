// Conversions of Python arguments into native values (see convert.hpp for the kinds).
#include "convert.hpp"

#include <climits>
#include <new>
#include <stdexcept>

namespace lumora::frame {
namespace {

// PyUnicode_AsUTF8 returns a buffer owned by the str object, so `holder` keeps that str alive for
// as long as the caller uses the pointer. On failure the error is cleared and "?" is returned, so
// the type-mismatch message can still be raised.
const char* dtype_name(PyArray_Descr* descr, Ref& holder) {
  holder = Ref(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
  if (!holder) {
    PyErr_Clear();
    return "?";
  }
  const char* s = PyUnicode_AsUTF8(holder.get());
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return s;
}

// Checks that `obj` is an ndarray of `ndim` dimensions whose dtype is equivalent to `type_num`.
PyArrayObject* checked_array(PyObject* obj, int ndim, int type_num, const char* expected) {
  // raise_wrong_type throws, so a non-array never reaches the cast below.
  if (!PyArray_Check(obj)) raise_wrong_type(obj, expected);
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != ndim) {
    PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=%d", PyArray_NDIM(arr),
                 ndim);
    throw PythonError{};
  }
  // EquivTypes compares what the types mean, not their type numbers. A dtype that is another name
  // for the same C type therefore passes without a copy.
  Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
  if (!PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get()))) {
    // h1 and h2 keep both dtype strings alive until PyErr_Format has formatted them.
    Ref h1, h2;
    PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%s, to=%s",
                 dtype_name(PyArray_DESCR(arr), h1),
                 dtype_name(reinterpret_cast<PyArray_Descr*>(want.get()), h2));
    throw PythonError{};
  }
  if (!PyArray_ISALIGNED(arr)) {
    // Kernels read elements through typed pointers, which needs natural alignment (a field of a
    // packed record array is not aligned). Read an aligned copy that lives for the call instead.
    Ref copy = checked(PyArray_NewCopy(arr, NPY_CORDER));
    arr = reinterpret_cast<PyArrayObject*>(CallScope::keep(std::move(copy)));
  }
  return arr;
}

template <class T>
VectorView<const T> vector_view(PyObject* obj, int type_num, const char* expected) {
  // The stride is in bytes and is passed through as is. A view such as arr[::2] of float64 has
  // stride 16 and is read without a copy; negative strides work the same way.
  PyArrayObject* arr = checked_array(obj, 1, type_num, expected);
  return VectorView<const T>(static_cast<const T*>(PyArray_DATA(arr)), PyArray_DIM(arr, 0),
                             PyArray_STRIDE(arr, 0));
}

template <class T>
MatrixView<const T> matrix_view(PyObject* obj, int type_num, const char* expected) {
  // Both byte strides are kept. A transposed C-ordered 3x4 float64 array has strides (8, 32) and
  // is read in place.
  PyArrayObject* arr = checked_array(obj, 2, type_num, expected);
  return MatrixView<const T>(static_cast<const T*>(PyArray_DATA(arr)), PyArray_DIM(arr, 0),
                             PyArray_DIM(arr, 1), PyArray_STRIDE(arr, 0), PyArray_STRIDE(arr, 1));
}

// Floats are refused even when integral (3.0). Everything else goes through __index__, so True
// gives 1 and NumPy integers are accepted. Values beyond 64 bits leave PyLong_AsLongLong's
// OverflowError set.
long long as_long_long(PyObject* obj) {
  if (PyFloat_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    throw PythonError{};
  }
  Ref index = checked(PyNumber_Index(obj));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return v;
}

// With max = UINT32_MAX: -1 keeps CPython's negative-value OverflowError, 2**64 gets the range
// message at the sign check, and 2**32 passes the first conversion but fails at `v > max`.
unsigned long long as_unsigned(PyObject* obj, unsigned long long max) {
  if (PyFloat_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    throw PythonError{};
  }
  Ref index = checked(PyNumber_Index(obj));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All ones is also a valid result, so only a set error marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative values keep CPython's own message; values too large get the range message.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) && _PyLong_Sign(index.get()) > 0) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    throw PythonError{};
  }
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return v;
}

}  // namespace

void raise_wrong_type(PyObject* obj, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name,
               expected);
  throw PythonError{};
}

F64Vec::Native F64Vec::convert(PyObject* obj) {
  return vector_view<double>(obj, NPY_DOUBLE, "ndarray[float64, 1d]");
}

I64Vec::Native I64Vec::convert(PyObject* obj) {
  return vector_view<std::int64_t>(obj, NPY_INT64, "ndarray[int64, 1d]");
}

I32Vec::Native I32Vec::convert(PyObject* obj) {
  return vector_view<std::int32_t>(obj, NPY_INT32, "ndarray[int32, 1d]");
}

F64Mat::Native F64Mat::convert(PyObject* obj) {
  return matrix_view<double>(obj, NPY_DOUBLE, "ndarray[float64, 2d]");
}

I64Mat::Native I64Mat::convert(PyObject* obj) {
  return matrix_view<std::int64_t>(obj, NPY_INT64, "ndarray[int64, 2d]");
}

// Exact floats are read directly. Anything else goes through PyFloat_AsDouble, so ints and objects
// with __float__ or __index__ convert, and a str raises TypeError. The value -1.0 is ambiguous,
// hence the PyErr_Occurred check.
double Float::convert(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

std::int32_t Int32::convert(PyObject* obj) {
  long long v = as_long_long(obj);
  // For example, 2**31 passes as_long_long but fails here with OverflowError.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t Int64::convert(PyObject* obj) { return as_long_long(obj); }

std::ptrdiff_t ISize::convert(PyObject* obj) {
  return static_cast<std::ptrdiff_t>(as_long_long(obj));
}

// The bound UINT32_MAX makes the narrowing cast lossless.
std::uint32_t Count::convert(PyObject* obj) {
  return static_cast<std::uint32_t>(as_unsigned(obj, UINT32_MAX));
}

std::size_t USize::convert(PyObject* obj) {
  return static_cast<std::size_t>(as_unsigned(obj, SIZE_MAX));
}

// Only the two singletons are accepted. 1, 0 and numpy.bool_ values raise TypeError.
bool Bool::convert(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  raise_wrong_type(obj, "bool");
}

// The explicit size keeps embedded NUL characters. A str that cannot be encoded as UTF-8, such as
// one with a lone surrogate, makes PyUnicode_AsUTF8AndSize fail, and its error propagates.
std::string Str::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) throw PythonError{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

template <>
SeqOf<Float>::Native SeqOf<Float>::convert(PyObject* obj) {
  // Only plain ndarrays: a subclass (a masked array, say) may give its items other meanings.
  if (PyArray_CheckExact(obj)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    // Kind 'b' is bool, 'i' signed integer, 'u' unsigned integer and 'f' float. Complex, object
    // and string arrays fall through to item-by-item conversion.
    const char kind = PyArray_DESCR(arr)->kind;
    if (PyArray_NDIM(arr) == 1 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) {
      // FORCECAST with CARRAY_RO yields a contiguous, aligned float64 array; an int64 array [1, 2]
      // becomes [1.0, 2.0].
      Ref floats = checked(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 1, 1,
                                           NPY_ARRAY_FORCECAST | NPY_ARRAY_CARRAY_RO, nullptr));
      auto* f = reinterpret_cast<PyArrayObject*>(floats.get());
      const auto* data = static_cast<const double*>(PyArray_DATA(f));
      // The values are copied into the vector while `floats` still holds the array, which is
      // released when this returns.
      return Native(data, data + PyArray_DIM(f, 0));
    }
  }
  Native out;
  for_each_sequence_item(
      obj,
      [](void* ctx, Py_ssize_t n) {
        static_cast<Native*>(ctx)->reserve(static_cast<std::size_t>(n));
      },
      [](void* ctx, PyObject* item) { static_cast<Native*>(ctx)->push_back(Float::convert(item)); },
      &out);
  return out;
}

FloatSeqView::Native FloatSeqView::convert(PyObject* obj) {
  if (PyArray_Check(obj)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) == 1) {
      Ref want(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
      if (PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get())))
        return Native{{}, F64Vec::convert(obj)};
    }
  }
  Native out{FloatSeq::convert(obj), {}};
  // Copying a Native would leave the copy's view pointing into the original's vector. It is
  // therefore only moved or passed by reference.
  out.view = VectorView<const double>(out.owned);  // a moved vector keeps its buffer
  return out;
}

// The callbacks are plain function pointers with a context pointer, so one non-template body
// serves every item type.
void for_each_sequence_item(PyObject* obj, void (*reserve)(void*, Py_ssize_t),
                            void (*item)(void*, PyObject*), void* ctx) {
  if (PyUnicode_Check(obj)) {
    // A str is a sequence of characters, never a sequence of values.
    raise_wrong_type(obj, "Sequence");
  }
  if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
  // The length only sizes the reservation; the items are whatever iteration yields. A failing
  // length query, or a length too large to reserve, just means nothing is reserved.
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
  } else {
    // A sequence that reports a huge __len__ makes reserve throw. Swallowing that only skips the
    // reservation, and the items are still appended one by one.
    try {
      reserve(ctx, n);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  Ref iter = checked(PyObject_GetIter(obj));
  // Ref takes ownership of each new reference, so it is released even when the item callback
  // throws. PyIter_Next returns null both at the end and on error.
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref element(raw);
    item(ctx, element.get());
  }
  // The two cases of a null return are told apart here: an error still set means iteration failed.
  if (PyErr_Occurred()) throw PythonError{};
}

}  // namespace lumora::frame
