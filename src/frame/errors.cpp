// Mapping of C++ failures to Python exceptions, and the internal-fault exception class.
#include "errors.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include "function.hpp"
#include "kernels/common/errors.hpp"

namespace lumora::frame {
namespace {
// Cache of the class object; it stays null until a creation succeeds, so a failed creation is
// tried again on the next call.
PyObject* internal_fault_type = nullptr;
}

PyObject* internal_fault_exception() {
  if (internal_fault_type == nullptr) {
    // Creates the class on first use and keeps the new reference for the process; on failure this
    // returns null and the creation's own error stays pending.
    internal_fault_type = PyErr_NewExceptionWithDoc(
        "lumora.InternalFault",
        "Raised when an internal consistency check fails inside a lumora call. It derives from "
        "BaseException so that a bare `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return internal_fault_type;
}

namespace {

// Always returns nullptr, so each handler can return the call directly.
PyObject* set_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return nullptr;
}

// The whole message, NUL bytes included (text quoted from the caller may hold them).
PyObject* set_error(PyObject* type, const Error& error) {
  const std::string& message = error.message();
  // The length is passed explicitly, and "replace" turns invalid UTF-8 bytes into U+FFFD instead
  // of failing the conversion.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  // A failed decode leaves its own error pending instead of the intended one.
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* set_internal_fault(const char* message) {
  PyObject* type = internal_fault_exception();
  // A null class means its creation failed, and that error is already pending.
  if (type == nullptr) return nullptr;
  return set_error(type, message);
}

PyObject* set_internal_fault(const Error& error) {
  PyObject* type = internal_fault_exception();
  if (type == nullptr) return nullptr;
  return set_error(type, error);
}

}  // namespace

PyObject* raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled. Order matters: std::bad_alloc and std::length_error
    // must be caught before std::exception, or they would become InternalFault.
    throw;
  } catch (const PythonError&) {
    // A PythonError should already have an error pending; SystemError ensures the null return
    // never comes without an exception.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  } catch (const ValueError& e) {
    return set_error(PyExc_ValueError, e);
  } catch (const TypeError& e) {
    return set_error(PyExc_TypeError, e);
  } catch (const RuntimeError& e) {
    return set_error(PyExc_RuntimeError, e);
  } catch (const IndexError& e) {
    return set_error(PyExc_IndexError, e);
  } catch (const OverflowError& e) {
    return set_error(PyExc_OverflowError, e);
  } catch (const KeyError& e) {
    return set_error(PyExc_KeyError, e);
  } catch (const FileNotFoundError& e) {
    return set_error(PyExc_FileNotFoundError, e);
  } catch (const OSError& e) {
    return set_error(PyExc_OSError, e);
  } catch (const KeyboardInterrupt& e) {
    return set_error(PyExc_KeyboardInterrupt, e);
  } catch (const InternalFault& e) {
    return set_internal_fault(e);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return set_internal_fault(e.what());
  } catch (...) {
    return set_internal_fault("unknown native exception");
  }
}

void rethrow_with_argument_prefix(const char* param_name) {
  // Any error other than TypeError passes through unchanged and still pending.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value an exception instance, and the traceback that PyErr_Fetch split off is
  // attached to it again.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Ref cause(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref text(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!text) throw PythonError{};
  // For example, parameter "arr" with cause text "expected array" gives "argument 'arr': expected
  // array".
  Ref message = checked(PyUnicode_FromFormat("argument '%s': %U", param_name, text.get()));
  Ref wrapped = checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  // PyException_SetContext and PyException_SetCause each steal one reference to the original
  // exception.
  PyException_SetContext(wrapped.get(), Ref(cause).release());
  PyException_SetCause(wrapped.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
  throw PythonError{};
}

}  // namespace lumora::frame
