// The one include for CPython and NumPy in the frame and the bindings, plus the small owning
// reference type and the "a Python error is already set" signal used across the frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL lumora_ARRAY_API
#ifndef LUMORA_NUMPY_IMPORT_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>
#include <vector>

namespace lumora::frame {

// Thrown by frame and binding code after a CPython call failed and left its exception set. The
// entry frame returns NULL without touching the pending exception.
struct PythonError {};

// An owned (strong) reference. Never holds a borrowed pointer.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Wraps the result of a CPython call that returns a new reference; throws PythonError on NULL.
inline Ref checked(PyObject* owned) {
  if (owned == nullptr) throw PythonError{};
  return Ref(owned);
}
// For CPython calls that report failure with -1.
inline int checked_status(int status) {
  if (status < 0) throw PythonError{};
  return status;
}

// Keeps Python objects alive until the current call returns, for example the aligned copy of an
// unaligned array argument whose view the kernel reads. Every entry opens one scope for the
// call; scopes nest.
class CallScope {
 public:
  CallScope() : outer_(current_) { current_ = this; }
  ~CallScope() { current_ = outer_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Keeps `object` until the innermost open scope ends; returns its pointer (borrowed).
  static PyObject* keep(Ref object) {
    PyObject* p = object.get();
    if (current_ != nullptr) {
      current_->kept_.push_back(std::move(object));
    } else {
      object.release();  // no call in progress: leak rather than free what a view points into
    }
    return p;
  }

 private:
  std::vector<Ref> kept_;
  CallScope* outer_;
  static inline thread_local CallScope* current_ = nullptr;
};

}  // namespace lumora::frame
