// The function record: one declaration per public function, from which its docstring head,
// argument binding, conversion, result conversion and type text are derived.
//
// A kernel bound directly runs with the interpreter lock released; its result is converted with
// the lock held (by to_python, or by the adaptor named after the kernel):
//
//   const Function trend_fast = bind<&series::trend_fast>(
//       "trend_fast", doc::kTrendFast, required<F64Vec>("arr"));
//   const Function trend_2d = bind<&series::trend_2d, as_list>(
//       "trend_2d", doc::kTrend2d, required<F64Mat>("arr"), required<Int32>("axis"));
//
// A lambda is kept where the binding really adapts something. Its body runs with the lock held
// and wraps its pure native part in without_gil(...). A body that builds Python objects itself
// (returns Ref) states the Python type of its result for the type stubs:
//
//   const Function x = define("x", doc::kX, returns("dict[str, float]"),
//       [](VectorView<const double> a) -> Ref { ... }, required<F64Vec>("a"));
//
// Records are plain objects; the module gives every registered record its own entry point
// (one per table slot), so two records can never share state through their types.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "python.hpp"
#include "results.hpp"
#include "type_text.hpp"

namespace lumora::frame {

// Parameter declaration: a name, and either "required" or a default native value.
template <class Kind>
struct Param {
  using K = Kind;
  const char* name;
  bool required;
  typename Kind::Native fallback;
  const char* type_text = nullptr;  // overrides the kind's Python type in the stubs

  // States the Python type a stub shows for this parameter (for Object parameters).
  Param typed(const char* text) const {
    Param copy = *this;
    copy.type_text = text;
    return copy;
  }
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

// The Python type of a record's result, for bodies that build Python objects themselves.
struct Returns {
  const char* text;
};
inline Returns returns(const char* text) { return Returns{text}; }

// Names, required count and type texts, shared by the binder, the docstring builder and the
// introspection hook the stub generator reads.
struct Signature {
  const char* function_name = "";
  std::vector<const char*> names;
  std::vector<std::string> type_texts;
  std::vector<PyObject*> interned;  // filled at registration
  std::size_t required = 0;
  std::string result_type;
};

// A public function: its signature, docstring and the call itself.
class Record {
 public:
  Record(Signature sig, const char* prose, bool takes_no_arguments)
      : signature(std::move(sig)), prose(prose), no_arguments(takes_no_arguments) {}
  virtual ~Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Binds and converts the arguments, runs the body and converts its result. Every failure,
  // including a C++ exception from binding, becomes the pending Python exception (NULL return).
  virtual PyObject* invoke(PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) const noexcept = 0;

  Signature signature;
  const char* prose;
  bool no_arguments;  // registered as METH_NOARGS (CPython's own message for any argument)
};

// What a bindings file defines for each public function; the registration table points at it.
struct Function {
  const Record* record;
};

// A read-only property of a class and the Python type of its value.
struct PropertyText {
  const char* name;
  std::string type_text;
};

// What the type stubs show of a class, taken from the same signatures and tables that define its
// members: the constructor's parameters, the methods (parameters after self, and result type)
// and the read-only properties, each in the order the class defines them.
struct ClassMembers {
  const Signature* constructor;
  std::vector<const Signature*> methods;
  std::vector<PropertyText> properties;
};

// A class registered in the table: its name, a function that returns a new reference to its
// type object (created once per process) or null with a Python exception set, and its members
// for the introspection hook.
struct Class {
  const char* name;
  PyObject* (*type_object)();
  ClassMembers (*members)();
};

// --- machinery ---------------------------------------------------------------------------------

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

template <class P>
typename P::K::Native convert_param(const P& param, PyObject* slot) {
  if (slot == nullptr) return param.fallback;
  try {
    return P::K::convert(slot);
  } catch (const PythonError&) {
    rethrow_with_argument_prefix(param.name);
  }
}

// Releases the interpreter lock for its lifetime (other Python threads run meanwhile).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs pure native work (no Python object may be touched) with the interpreter lock released.
template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

template <class Body, class... P>
class Definition final : public Record {
 public:
  Definition(Signature sig, const char* prose, Body body, P... params)
      : Record(std::move(sig), prose, sizeof...(P) == 0),
        body_(std::move(body)),
        params_(std::move(params)...) {}

  PyObject* invoke(PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) const noexcept override {
    try {
      PyObject* slots[sizeof...(P) == 0 ? 1 : sizeof...(P)] = {};
      if (!bind_arguments(signature, args, nargs, kwnames, slots)) return nullptr;
      return call(slots, std::index_sequence_for<P...>{});
    } catch (...) {
      return raise_current_exception();
    }
  }

 private:
  template <std::size_t... I>
  PyObject* call(PyObject** slots, std::index_sequence<I...>) const {
    CallScope scope;  // outlives the natives: views may point into objects it keeps
    // Braced initialisation guarantees left-to-right conversion order.
    std::tuple<typename P::K::Native...> natives{
        convert_param(std::get<I>(params_), slots[I])...};
    return to_python(std::apply(body_, std::move(natives))).release();
  }

  Body body_;
  std::tuple<P...> params_;
};

template <class Kind>
std::string param_type_text(const Param<Kind>& p) {
  return p.type_text != nullptr ? std::string(p.type_text) : kind_type_text<Kind>();
}

template <class Body, class... P>
Function make_record(const char* name, const char* prose, std::string result_type, Body body,
                     P... params) {
  Signature sig{name, {params.name...}, {param_type_text(params)...}, {}, 0, std::move(result_type)};
  ((sig.required += params.required ? 1 : 0), ...);
  return Function{new Definition<Body, P...>(std::move(sig), prose, std::move(body),
                                             std::move(params)...)};
}

// Declares a public function whose body converts its own result or adapts its arguments. The
// body runs with the interpreter lock held.
template <class Body, class... P>
Function define(const char* name, const char* prose, Body body, P... params) {
  using Result = std::invoke_result_t<const Body&, typename P::K::Native&&...>;
  static_assert(!std::is_same_v<std::remove_cvref_t<Result>, Ref>,
                "a body that returns a Python object states its type: define(name, doc, "
                "returns(\"...\"), body, params...)");
  return make_record(name, prose, result_type_text<std::remove_cvref_t<Result>>(),
                     std::move(body), std::move(params)...);
}
template <class Body, class... P>
Function define(const char* name, const char* prose, Returns result, Body body, P... params) {
  return make_record(name, prose, result.text, std::move(body), std::move(params)...);
}

// --- binding a kernel directly -----------------------------------------------------------------

template <class F>
struct KernelTraits;
template <class R, class... A>
struct KernelTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct KernelTraits<R (*)(A...) noexcept> : KernelTraits<R (*)(A...)> {};

// The default result adaptor: the native result's own conversion.
struct AsPython {
  template <class T>
  Ref operator()(T&& value) const {
    return to_python(std::forward<T>(value));
  }
  template <class T>
  static std::string type_text() {
    return result_type_text<T>();
  }
};
inline constexpr AsPython as_python{};

template <auto Kernel, auto Adapt>
struct KernelCall {
  using Traits = KernelTraits<decltype(Kernel)>;
  template <class... N>
  Ref operator()(N&&... natives) const {
    if constexpr (std::is_void_v<typename Traits::Result>) {
      without_gil([&] { Kernel(KernelArgument<std::remove_cvref_t<N>>::pass(natives)...); });
      return Ref::borrow(Py_None);
    } else {
      auto result = without_gil(
          [&] { return Kernel(KernelArgument<std::remove_cvref_t<N>>::pass(natives)...); });
      return Adapt(std::move(result));
    }
  }
};

template <class Native>
inline constexpr bool kTouchesPython = std::is_same_v<Native, PyObject*>;

// Declares a public function that calls `Kernel` with the converted arguments, with the
// interpreter lock released, and converts its result with `Adapt` (default: to_python).
template <auto Kernel, auto Adapt = as_python, class... P>
Function bind(const char* name, const char* prose, P... params) {
  using Traits = KernelTraits<decltype(Kernel)>;
  static_assert(std::is_same_v<typename Traits::Args,
                               std::tuple<typename KernelArgument<typename P::K::Native>::type...>>,
                "the kernel's parameter types must equal the kinds' native types, in order");
  static_assert(!(kTouchesPython<typename P::K::Native> || ...),
                "a kernel runs without the interpreter lock and cannot take Python objects");
  using Result = std::remove_cvref_t<typename Traits::Result>;
  std::string result_type;
  if constexpr (std::is_void_v<Result>)
    result_type = "None";
  else
    result_type = decltype(Adapt)::template type_text<Result>();
  return make_record(name, prose, std::move(result_type), KernelCall<Kernel, Adapt>{},
                     std::move(params)...);
}

}  // namespace lumora::frame
