// The function record: one declaration per public function, from which its docstring head,
// argument binding and conversion are derived.
//
//   const Function trend_2d = define(
//       "trend_2d", doc::kTrend2d,
//       [](MatrixView<const double> arr, std::int32_t axis) { ... return as_list(values); },
//       required<F64Mat>("arr"), required<Int32>("axis"));
//
// The body receives the converted natives in parameter order and returns anything `to_python`
// accepts. It may throw the kernel error classes (mapped to Python exceptions) or PythonError.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "python.hpp"
#include "results.hpp"

namespace lumora::frame {

// Parameter declaration: a name, and either "required" or a default native value.
template <class Kind>
struct Param {
  using K = Kind;
  const char* name;
  bool required;
  typename Kind::Native fallback;
};
template <class Kind>
Param<Kind> required(const char* name) {
  return Param<Kind>{name, true, typename Kind::Native{}};
}
template <class Kind>
Param<Kind> optional(const char* name, typename Kind::Native fallback) {
  return Param<Kind>{name, false, std::move(fallback)};
}
// Optional parameter whose default is None (an Opt<> kind left empty).
template <class Kind>
Param<Kind> optional(const char* name) {
  return Param<Kind>{name, false, typename Kind::Native{}};
}

// Names and required count, shared by the binder and the docstring builder.
struct Signature {
  const char* function_name = "";
  std::vector<const char*> names;
  std::vector<PyObject*> interned;  // filled at registration
  std::size_t required = 0;
};

// What the registration table holds for each public function.
struct Function {
  const char* name;
  PyMethodDef* method;   // lives for the process
  Signature* signature;  // lives for the process
};

// --- machinery used by the entry template -----------------------------------------------------

// Places positional and keyword arguments into `slots` (one per parameter, borrowed, null when
// not given). On a binding error sets CPython's TypeError and returns false.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

// Converts a caught C++ exception (or PythonError) into the pending Python exception. Call only
// from inside a catch block. Always returns nullptr.
PyObject* raise_current_exception() noexcept;

// Re-raises a pending TypeError as "argument '{}': ..." with the original as __cause__.
[[noreturn]] void rethrow_with_argument_prefix(const char* param_name);

// Builds the stored docstring: the head "name(a, b, c=...)\n--\n\n" (twice) and the prose.
std::string build_docstring(const Signature& sig, const char* prose);

Function make_function(Signature* sig, PyCFunction entry, int flags, const char* prose);

template <class P>
typename P::K::Native convert_param(const P& param, PyObject* slot) {
  if (slot == nullptr) return param.fallback;
  try {
    return P::K::convert(slot);
  } catch (const PythonError&) {
    rethrow_with_argument_prefix(param.name);
  }
}

template <class Body, class... P>
struct Definition {
  Signature signature;
  std::tuple<P...> params;
  static inline Definition* instance = nullptr;  // one per lambda type

  static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Definition& def = *instance;
    PyObject* slots[sizeof...(P) == 0 ? 1 : sizeof...(P)] = {};
    if (!bind_arguments(def.signature, args, nargs, kwnames, slots)) return nullptr;
    try {
      return call(def, slots, std::index_sequence_for<P...>{});
    } catch (...) {
      return raise_current_exception();
    }
  }

  static PyObject* entry_noargs(PyObject*, PyObject*) {
    try {
      return to_python(Body{}()).release();
    } catch (...) {
      return raise_current_exception();
    }
  }

  template <std::size_t... I>
  static PyObject* call(const Definition& def, PyObject** slots, std::index_sequence<I...>) {
    CallScope scope;  // outlives the natives: views may point into objects it keeps
    // Braced initialisation guarantees left-to-right conversion order.
    std::tuple<typename P::K::Native...> natives{
        convert_param(std::get<I>(def.params), slots[I])...};
    return to_python(std::apply(Body{}, std::move(natives))).release();
  }
};

// Declares a public function. `Body` must be a capture-less lambda.
template <class Body, class... P>
Function define(const char* name, const char* prose, Body, P... params) {
  using Def = Definition<Body, P...>;
  auto* def = new Def{Signature{name, {params.name...}, {}, 0}, std::tuple<P...>{params...}};
  std::size_t required = 0;
  ((required += params.required ? 1 : 0), ...);
  def->signature.required = required;
  Def::instance = def;
  if constexpr (sizeof...(P) == 0) {
    return make_function(&def->signature, reinterpret_cast<PyCFunction>(&Def::entry_noargs),
                         METH_NOARGS, prose);
  } else {
    return make_function(&def->signature,
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Def::entry)),
                         METH_FASTCALL | METH_KEYWORDS, prose);
  }
}

}  // namespace lumora::frame
