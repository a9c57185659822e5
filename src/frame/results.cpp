// Array results that take over native buffers: the array's `base` is a capsule that owns the
// std::vector and frees it when the array dies.
#include "results.hpp"

#include <cstring>

namespace lumora::frame {
namespace {

template <class T>
void destroy_vector(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "lumora.buffer"));
}

template <class T>
Ref adopt_buffer(std::vector<T>&& values, int type_num, int ndim, npy_intp* dims) {
  auto* owned = new std::vector<T>(std::move(values));
  Ref owner(PyCapsule_New(owned, "lumora.buffer", &destroy_vector<T>));
  if (!owner) {
    delete owned;
    throw PythonError{};
  }
  Ref array = checked(PyArray_New(&PyArray_Type, ndim, dims, type_num, nullptr, owned->data(), 0,
                                  NPY_ARRAY_CARRAY, nullptr));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    throw PythonError{};
  return array;
}

template <class T>
void destroy_buffer(PyObject* capsule) {
  delete[] static_cast<T*>(PyCapsule_GetPointer(capsule, "lumora.buffer"));
}

// An array over a kernel-filled buffer; the capsule `base` frees it with the array.
template <class T>
Ref adopt_native(NativeArray<T>&& a, int type_num, int ndim, npy_intp* dims, int itemsize = 0) {
  T* data = a.data();
  Ref owner(PyCapsule_New(data, "lumora.buffer", &destroy_buffer<T>));
  if (!owner) throw PythonError{};
  a.release().release();  // the capsule owns the buffer now
  Ref array = checked(PyArray_New(&PyArray_Type, ndim, dims, type_num, nullptr, data, itemsize,
                                  NPY_ARRAY_CARRAY, nullptr));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    throw PythonError{};
  return array;
}

template <class T>
Ref native_result(NativeArray<T>&& a, int type_num) {
  npy_intp dims[2] = {static_cast<npy_intp>(a.rows()), static_cast<npy_intp>(a.cols())};
  if (a.data() == nullptr || a.size() == 0) return checked(PyArray_ZEROS(a.ndim(), dims, type_num, 0));
  return adopt_native(std::move(a), type_num, a.ndim(), dims);
}

template <class T>
Ref vector_result(std::vector<T>&& v, int type_num) {
  if (v.empty()) {
    npy_intp dims[1] = {0};
    return checked(PyArray_ZEROS(1, dims, type_num, 0));
  }
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return adopt_buffer(std::move(v), type_num, 1, dims);
}

// A new array that owns a copy of the values (NumPy allocates and frees its buffer).
template <class T>
Ref owning_copy(const T* values, int type_num, int ndim, npy_intp* dims, std::size_t count) {
  Ref array = checked(PyArray_SimpleNew(ndim, dims, type_num));
  if (count != 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values,
                count * sizeof(T));
  }
  return array;
}

template <class T>
Ref owning_vector(const std::vector<T>& v, int type_num) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return owning_copy(v.data(), type_num, 1, dims, v.size());
}

}  // namespace

// float64 vectors are the hot result kind: their buffer is handed over without a copy.
Ref to_python(std::vector<double>&& v) { return vector_result(std::move(v), NPY_DOUBLE); }

// Integer vectors and matrices are new arrays that own their data.
Ref to_python(std::vector<std::int64_t>&& v) { return owning_vector(v, NPY_INT64); }
Ref to_python(std::vector<std::int32_t>&& v) { return owning_vector(v, NPY_INT32); }

Ref to_python(OwnedMatrix&& m) {
  npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
  return owning_copy(m.data.data(), NPY_DOUBLE, 2, dims, m.data.size());
}

Ref to_python(NativeArray<double>&& a) { return native_result(std::move(a), NPY_DOUBLE); }
Ref to_python(NativeArray<std::int64_t>&& a) { return native_result(std::move(a), NPY_INT64); }

Ref unicode_array(NativeArray<char32_t>&& cells, std::size_t width) {
  npy_intp dims[1] = {static_cast<npy_intp>(cells.rows())};
  const int itemsize = static_cast<int>(width * sizeof(char32_t));
  if (cells.data() == nullptr || cells.size() == 0) {
    return checked(PyArray_New(&PyArray_Type, 1, dims, NPY_UNICODE, nullptr, nullptr, itemsize, 0,
                               nullptr));
  }
  return adopt_native(std::move(cells), NPY_UNICODE, 1, dims, itemsize);
}

}  // namespace lumora::frame
