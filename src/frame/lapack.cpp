// Looks up LAPACK routines in scipy.linalg.cython_lapack.__pyx_capi__. Each entry is a PyCapsule
// holding a plain C function pointer; its name is the C signature, which is checked before the
// pointer is used, so a SciPy built with different integer widths is refused instead of called.
#include "lapack.hpp"

#include <regex>
#include <string>

#include "python.hpp"

namespace lumora::frame {
namespace {

// The capsule name with SciPy's typedef of double spelled "double".
std::string normalised_signature(const char* name) {
  static const std::regex kDoubleTypedef("__pyx_t_[A-Za-z0-9_]*_d \\*");
  return std::regex_replace(std::string(name), kDoubleTypedef, "double *");
}

void* routine(PyObject* table, const char* name, const char* signature) {
  PyObject* capsule = PyDict_GetItemString(table, name);  // borrowed
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
    PyErr_Format(PyExc_ImportError, "scipy.linalg.cython_lapack does not provide %s", name);
    throw PythonError{};
  }
  const char* capsule_name = PyCapsule_GetName(capsule);
  if (capsule_name == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ImportError, "scipy.linalg.cython_lapack: %s has no signature", name);
    }
    throw PythonError{};
  }
  if (normalised_signature(capsule_name) != signature) {
    PyErr_Format(PyExc_ImportError,
                 "scipy.linalg.cython_lapack: unexpected signature of %s: %s (expected %s)", name,
                 capsule_name, signature);
    throw PythonError{};
  }
  void* pointer = PyCapsule_GetPointer(capsule, capsule_name);
  if (pointer == nullptr) throw PythonError{};
  return pointer;
}

}  // namespace

const matrix::LapackRoutines& lapack_routines() {
  // Written once, under the interpreter lock; read-only afterwards.
  static matrix::LapackRoutines routines;
  static bool ready = false;
  if (ready) return routines;
  Ref module = checked(PyImport_ImportModule("scipy.linalg.cython_lapack"));
  Ref table = checked(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
  if (!PyDict_Check(table.get())) {
    PyErr_SetString(PyExc_ImportError, "scipy.linalg.cython_lapack has no capsule table");
    throw PythonError{};
  }
  matrix::LapackRoutines found;
  found.dgebal = reinterpret_cast<matrix::DgebalFn*>(
      routine(table.get(), "dgebal",
              "void (char *, int *, double *, int *, int *, int *, double *, int *)"));
  found.dlahqr = reinterpret_cast<matrix::DlahqrFn*>(
      routine(table.get(), "dlahqr",
              "void (int *, int *, int *, int *, int *, double *, int *, double *, double *, "
              "int *, int *, double *, int *, int *)"));
  routines = found;
  ready = true;
  return routines;
}

}  // namespace lumora::frame
