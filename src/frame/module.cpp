// Module initialisation: creates `lumora`, registers every entry of the registration table in its
// fixed order (building `__all__` in the same order), then the private hooks.
#define LUMORA_NUMPY_IMPORT_HERE
#include "python.hpp"
// (the line above must come first: it makes this file the one that imports NumPy's C API)

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "errors.hpp"
#include "kernels/common/platform.hpp"
#include "registry.hpp"

namespace lumora::frame {
namespace {

struct Entry {
  const Function* function;  // a function record, or
  const Class* type;         // a class
};

#define LUMORA_FUNCTION(name) Entry{&bindings::name, nullptr},
#define LUMORA_CLASS(name) Entry{nullptr, &bindings::name},
constexpr Entry kTable[] = {
#include "table.inc"
};
constexpr Entry kPrivateHooks[] = {
#include "private_hooks.inc"
    Entry{nullptr, nullptr},  // keeps the array non-empty
};
#undef LUMORA_FUNCTION
#undef LUMORA_CLASS

// Every function record gets an entry point of its own, generated per slot: the slot number
// selects the record, so no two records can ever share an entry or its state.
constexpr std::size_t kTableSize = std::size(kTable);
constexpr std::size_t kSlotCount = kTableSize + std::size(kPrivateHooks);

constexpr const Function* slot_function(std::size_t i) {
  return i < kTableSize ? kTable[i].function : kPrivateHooks[i - kTableSize].function;
}

template <std::size_t I>
PyObject* fast_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return slot_function(I)->record->invoke(args, nargs, kwnames);
}
template <std::size_t I>
PyObject* noargs_entry(PyObject*, PyObject*) {
  return slot_function(I)->record->invoke(nullptr, 0, nullptr);
}

struct SlotEntries {
  PyCFunction fast;
  PyCFunction noargs;
};
template <std::size_t... I>
std::array<SlotEntries, kSlotCount> make_slot_entries(std::index_sequence<I...>) {
  return {SlotEntries{reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<I>)),
                      &noargs_entry<I>}...};
}
const auto kSlotEntries = make_slot_entries(std::make_index_sequence<kSlotCount>{});

// Method definitions and docstrings live for the process (the function objects point at them).
PyMethodDef method_defs[kSlotCount] = {};
std::string docstrings[kSlotCount];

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

void add_attribute(PyObject* module, const char* name, Ref value) {
  PyObject* raw = value.release();
  if (PyModule_AddObject(module, name, raw) < 0) {  // steals the reference only on success
    Py_DECREF(raw);
    throw PythonError{};
  }
}

void add_public(PyObject* module, PyObject* all, const char* name, Ref value) {
  Ref text = checked(PyUnicode_FromString(name));
  checked_status(PyList_Append(all, text.get()));
  add_attribute(module, name, std::move(value));
}

Ref function_object(PyObject* module, std::size_t slot) {
  const Record& record = *slot_function(slot)->record;
  Signature& sig = const_cast<Signature&>(record.signature);
  if (sig.interned.empty()) {
    for (const char* name : sig.names) {
      // Kept for the life of the process: keyword names are matched by pointer first.
      sig.interned.push_back(checked(PyUnicode_InternFromString(name)).release());
    }
  }
  docstrings[slot] = build_docstring(sig, record.prose);
  method_defs[slot] = PyMethodDef{
      sig.function_name,
      record.no_arguments ? kSlotEntries[slot].noargs : kSlotEntries[slot].fast,
      record.no_arguments ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS,
      docstrings[slot].c_str(),
  };
  Ref module_name = checked(PyModule_GetNameObject(module));
  return checked(PyCFunction_NewEx(&method_defs[slot], module, module_name.get()));
}

// [(parameter, type, required), ...] of a signature.
Ref parameter_list(const Signature& sig) {
  Ref params = checked(PyList_New(0));
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    Ref item = as_tuple(sig.names[i], sig.type_texts[i], i < sig.required);
    checked_status(PyList_Append(params.get(), item.get()));
  }
  return params;
}

// (name, [(parameter, type, required), ...], result type) of a signature.
Ref signature_row(const Signature& sig) {
  return as_tuple(sig.function_name, parameter_list(sig), sig.result_type);
}

// The parameters and result type of every public function, in table order, for the type stub
// generator: [(name, [(parameter, type, required), ...], result type), ...].
PyObject* signatures_hook(PyObject*, PyObject*) {
  try {
    Ref out = checked(PyList_New(0));
    for (std::size_t slot = 0; slot < kTableSize; ++slot) {
      if (kTable[slot].function == nullptr) continue;
      Ref row = signature_row(kTable[slot].function->record->signature);
      checked_status(PyList_Append(out.get(), row.get()));
    }
    return out.release();
  } catch (...) {
    return raise_current_exception();
  }
}

// The members of every public class, in table order, for the type stub generator:
// [(name, constructor parameters, [(method, parameters, result type), ...],
//   [(property, type), ...]), ...], parameters as in _signatures() (methods without self).
PyObject* classes_hook(PyObject*, PyObject*) {
  try {
    Ref out = checked(PyList_New(0));
    for (std::size_t slot = 0; slot < kTableSize; ++slot) {
      const Class* type = kTable[slot].type;
      if (type == nullptr) continue;
      const ClassMembers members = type->members();
      Ref methods = checked(PyList_New(0));
      for (const Signature* method : members.methods) {
        checked_status(PyList_Append(methods.get(), signature_row(*method).get()));
      }
      Ref properties = checked(PyList_New(0));
      for (const PropertyText& property : members.properties) {
        Ref item = as_tuple(property.name, property.type_text);
        checked_status(PyList_Append(properties.get(), item.get()));
      }
      Ref row = as_tuple(type->name, parameter_list(*members.constructor), std::move(methods),
                         std::move(properties));
      checked_status(PyList_Append(out.get(), row.get()));
    }
    return out.release();
  } catch (...) {
    return raise_current_exception();
  }
}

// The platform-specific fast paths this process takes (kernels/common/platform.hpp), for the
// tests of the portable fallbacks and the checks of a built wheel: {"avx2": bool, "pidfd": bool}.
PyObject* native_paths_hook(PyObject*, PyObject*) {
  try {
    Ref out = checked(PyDict_New());
    checked_status(
        PyDict_SetItemString(out.get(), "avx2", platform::use_avx2() ? Py_True : Py_False));
    checked_status(
        PyDict_SetItemString(out.get(), "pidfd", platform::use_pidfd() ? Py_True : Py_False));
    return out.release();
  } catch (...) {
    return raise_current_exception();
  }
}

PyMethodDef introspection_defs[] = {
    {"_signatures", &signatures_hook, METH_NOARGS,
     "Parameters and result types of the public functions."},
    {"_classes", &classes_hook, METH_NOARGS,
     "Constructors, methods and properties of the public classes, with their types."},
    {"_native_paths", &native_paths_hook, METH_NOARGS,
     "The platform-specific fast paths that this process takes."},
};

void initialise(PyObject* module) {
  Ref all = checked(PyList_New(0));
  add_attribute(module, "__all__", all);
  for (std::size_t slot = 0; slot < kTableSize; ++slot) {
    const Entry& entry = kTable[slot];
    if (entry.function != nullptr) {
      add_public(module, all.get(), entry.function->record->signature.function_name,
                 function_object(module, slot));
    } else {
      add_public(module, all.get(), entry.type->name, checked(entry.type->type_object()));
    }
  }
  for (std::size_t slot = kTableSize; slot + 1 < kSlotCount; ++slot) {
    add_attribute(module, slot_function(slot)->record->signature.function_name,
                  function_object(module, slot));
  }
  Ref module_name = checked(PyModule_GetNameObject(module));
  for (PyMethodDef& def : introspection_defs) {
    add_attribute(module, def.ml_name, checked(PyCFunction_NewEx(&def, module, module_name.get())));
  }
  PyObject* fault = internal_fault_exception();
  if (fault == nullptr) throw PythonError{};
  add_attribute(module, "InternalFault", Ref::borrow(fault));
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
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  try {
    initialise(module.get());
  } catch (...) {
    return raise_current_exception();
  }
  // Only a complete registration counts: a first import that failed (out of memory, say) can be
  // retried and reports its own cause again instead of "only once".
  initialised = true;
  return module.release();
}
