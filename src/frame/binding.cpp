// Argument binding with CPython's rules for positional-or-keyword parameters, the docstring head
// and the creation of the built-in function objects.
#include <cstring>
#include <string>

#include "function.hpp"

namespace lumora::frame {
namespace {

// Error paths are cold and kept out of the binder's main line.
[[gnu::cold]] void too_many_positional(const Signature& sig, Py_ssize_t nargs) {
  std::size_t total = sig.names.size();
  std::string takes = total == sig.required
                          ? std::to_string(total)
                          : "from " + std::to_string(sig.required) + " to " + std::to_string(total);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional arguments but %zd %s given",
               sig.function_name, takes.c_str(), nargs, nargs == 1 ? "was" : "were");
}

[[gnu::cold]] void unexpected_keyword(const Signature& sig, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function_name,
               key);
}

[[gnu::cold]] void multiple_values(const Signature& sig, std::size_t index) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function_name,
               sig.names[index]);
}

[[gnu::cold]] void missing_required(const Signature& sig, PyObject** slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (slots[i] == nullptr) missing.push_back(sig.names[i]);
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += (i + 1 == missing.size()) ? " and " : ", ";
    list += "'";
    list += missing[i];
    list += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               sig.function_name, missing.size(), missing.size() > 1 ? "s" : "", list.c_str());
}

// Index of the parameter named `key`, or -1. Interned names match by pointer.
Py_ssize_t find_parameter(const Signature& sig, PyObject* key) {
  const std::size_t n = sig.interned.size();
  for (std::size_t i = 0; i < n; ++i)
    if (sig.interned[i] == key) return static_cast<Py_ssize_t>(i);
  if (!PyUnicode_Check(key)) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(key, sig.interned[i]);
    if (eq == 0) return static_cast<Py_ssize_t>(i);
  }
  PyErr_Clear();
  return -1;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  const auto total = static_cast<Py_ssize_t>(sig.names.size());
  if (nargs > total) {
    too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t index = find_parameter(sig, key);
      if (index < 0) {
        unexpected_keyword(sig, key);
        return false;
      }
      if (slots[index] != nullptr) {
        multiple_values(sig, static_cast<std::size_t>(index));
        return false;
      }
      slots[index] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) {
      missing_required(sig, slots);
      return false;
    }
  }
  return true;
}

std::string build_docstring(const Signature& sig, const char* prose) {
  std::string head = sig.function_name;
  head += '(';
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (i > 0) head += ", ";
    head += sig.names[i];
    if (i >= sig.required) head += "=...";
  }
  head += ")\n--\n\n";
  // CPython takes the first head off the stored text to make __text_signature__ (what inspect
  // reads) and shows the remainder as __doc__; repeating the head keeps it at the start of
  // __doc__ as well.
  std::string doc = head + head;
  if (prose != nullptr) doc += prose;
  return doc;
}

}  // namespace lumora::frame
