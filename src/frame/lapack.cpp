// Looks up LAPACK and BLAS routines in scipy.linalg.cython_lapack.__pyx_capi__ and
// scipy.linalg.cython_blas.__pyx_capi__. Each entry is a PyCapsule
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

// The capsule table of a SciPy Cython module.
Ref capsule_table(const char* module_name) {
  Ref module = checked(PyImport_ImportModule(module_name));
  Ref table = checked(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
  if (!PyDict_Check(table.get())) {
    PyErr_Format(PyExc_ImportError, "%s has no capsule table", module_name);
    throw PythonError{};
  }
  return table;
}

void* routine(PyObject* table, const char* module_name, const char* name, const char* signature) {
  PyObject* capsule = PyDict_GetItemString(table, name);  // borrowed
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
    PyErr_Format(PyExc_ImportError, "%s does not provide %s", module_name, name);
    throw PythonError{};
  }
  const char* capsule_name = PyCapsule_GetName(capsule);
  if (capsule_name == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ImportError, "%s: %s has no signature", module_name, name);
    }
    throw PythonError{};
  }
  if (normalised_signature(capsule_name) != signature) {
    PyErr_Format(PyExc_ImportError, "%s: unexpected signature of %s: %s (expected %s)", module_name,
                 name, capsule_name, signature);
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
  constexpr const char* kModule = "scipy.linalg.cython_lapack";
  Ref table = capsule_table(kModule);
  matrix::LapackRoutines found;
  found.dgebal = reinterpret_cast<matrix::DgebalFn*>(
      routine(table.get(), kModule, "dgebal",
              "void (char *, int *, double *, int *, int *, int *, double *, int *)"));
  found.dlahqr = reinterpret_cast<matrix::DlahqrFn*>(
      routine(table.get(), kModule, "dlahqr",
              "void (int *, int *, int *, int *, int *, double *, int *, double *, double *, "
              "int *, int *, double *, int *, int *)"));
  routines = found;
  ready = true;
  return routines;
}

matrix::DsyrkFn* blas_dsyrk() {
  // Written once, under the interpreter lock; read-only afterwards. A failed lookup is retried on
  // the next call (it costs an import attempt, and only when SciPy is unusable).
  static matrix::DsyrkFn* dsyrk = nullptr;
  if (dsyrk != nullptr) return dsyrk;
  try {
    constexpr const char* kModule = "scipy.linalg.cython_blas";
    Ref table = capsule_table(kModule);
    dsyrk = reinterpret_cast<matrix::DsyrkFn*>(
        routine(table.get(), kModule, "dsyrk",
                "void (char *, char *, int *, int *, double *, double *, int *, double *, "
                "double *, int *)"));
  } catch (const PythonError&) {
    PyErr_Clear();
    return nullptr;
  }
  return dsyrk;
}

}  // namespace lumora::frame
