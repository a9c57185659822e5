// Module initialisation: creates `lumora`, registers every function record in the fixed order
// of the table below and builds `__all__` in the same order.
#define LUMORA_NUMPY_IMPORT_HERE
#include "python.hpp"
// (the line above must come first: it makes this file the one that imports NumPy's C API)

#include <iterator>

#include "errors.hpp"
#include "registry.hpp"

namespace lumora::bindings {
// Defined in src/bindings/runner.cpp.
extern const frame::Function pending_tasks_hook;
extern const frame::Function append_backup_hook;
extern const frame::Function read_backup_hook;
}  // namespace lumora::bindings

namespace lumora::frame {
namespace {

// Registration order is part of the public interface (it is the order of __all__). A function
// appears here only once it is implemented.
const Function* const kRegistrationTable[] = {
#include "table.inc"
};

// Private hooks of the pure-Python companions: module attributes, never part of __all__.
const Function* const kPrivateHooks[] = {
    &bindings::pending_tasks_hook,
    &bindings::append_backup_hook,
    &bindings::read_backup_hook,
};

// No per-module state (size 0). Unlike -1, this makes CPython call PyInit_lumora again on any
// later import in the process (another sub-interpreter, or after removal from sys.modules)
// instead of silently copying the first module's dict, so the once-per-process check below
// applies to every such import.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lumora",
    "A Python module implemented as a native extension for fast numerical analysis of market data.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool initialised = false;

// Sets the attribute `name`; with `all`, also appends the name to it.
int add_to_all(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (all != nullptr) {
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return -1;
    int status = PyList_Append(all, text);
    Py_DECREF(text);
    if (status < 0) return -1;
  }
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}

int register_function(PyObject* module, PyObject* all, const Function& fn) {
  Signature& sig = *fn.signature;
  if (sig.interned.empty()) {
    for (const char* name : sig.names) {
      PyObject* interned = PyUnicode_InternFromString(name);
      if (interned == nullptr) return -1;
      sig.interned.push_back(interned);  // kept for the life of the process
    }
  }
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(fn.method, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return -1;
  int status = add_to_all(module, all, fn.name, function);
  Py_DECREF(function);
  return status;
}

}  // namespace
}  // namespace lumora::frame

PyMODINIT_FUNC PyInit_lumora() {
  using namespace lumora::frame;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "lumora may be initialised only once per interpreter process");
    return nullptr;
  }
  import_array1(nullptr);
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  initialised = true;
  PyObject* all = PyList_New(0);
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  for (const Function* fn : kRegistrationTable) {
    if (register_function(module, all, *fn) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  for (const Function* fn : kPrivateHooks) {
    if (register_function(module, nullptr, *fn) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  PyObject* fault = internal_fault_exception();
  if (fault == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(fault);
  if (PyModule_AddObject(module, "InternalFault", fault) < 0) {
    Py_DECREF(fault);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
