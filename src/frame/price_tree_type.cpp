// The Python type `PriceTree`: a native price tree held between calls, its build method, its
// read-only properties and reports.
//
// A build runs with the interpreter lock released, so another Python thread may call into the
// same object meanwhile. Each object therefore carries a borrow state: a build needs the object
// to itself, readers share it, and a call that would overlap a running build is refused with
// RuntimeError (a read during a build: "Already mutably borrowed"; a build during a build or
// during a report that runs without the lock: "Already borrowed"). The state is only read and
// changed with the lock held.
#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "function.hpp"
#include "kernels/tree/price_tree.hpp"
#include "registry.hpp"

namespace lumora::frame {
namespace {

struct PriceTreeObject {
  PyObject ob_base;  // the object header
  tree::PriceTree tree;
  int borrow;  // 0: free; > 0: readers running without the lock; -1: a build is running
};

PriceTreeObject* as_tree(PyObject* self) { return reinterpret_cast<PriceTreeObject*>(self); }

[[gnu::cold]] [[noreturn]] void refuse(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  throw PythonError{};
}

// Shared access for a reader that releases the lock.
class SharedBorrow {
 public:
  explicit SharedBorrow(PriceTreeObject* obj) : obj_(obj) {
    if (obj_->borrow < 0) refuse("Already mutably borrowed");
    obj_->borrow += 1;
  }
  ~SharedBorrow() { obj_->borrow -= 1; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  PriceTreeObject* obj_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PriceTreeObject* obj) : obj_(obj) {
    if (obj_->borrow != 0) refuse("Already borrowed");
    obj_->borrow = -1;
  }
  ~ExclusiveBorrow() { obj_->borrow = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  PriceTreeObject* obj_;
};

// A reader that keeps the lock only has to see that no build is running.
const tree::PriceTree& readable(PyObject* self) {
  PriceTreeObject* obj = as_tree(self);
  if (obj->borrow < 0) refuse("Already mutably borrowed");
  return obj->tree;
}

// --- construction and destruction ----------------------------------------------------------------

// (name, parameter names, their type texts, interned names, required count, result type)
Signature constructor_signature{"PriceTree", {}, {}, {}, 0, "PriceTree"};

// The constructor takes nothing; the binder words the refusal of any argument as for a function.
[[gnu::cold]] PyObject* refuse_constructor_arguments(PyObject* args, PyObject* kwds) {
  try {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> values;
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    Ref names;
    if (kwds != nullptr && PyDict_GET_SIZE(kwds) > 0) {
      names = checked(PyTuple_New(PyDict_GET_SIZE(kwds)));
      Py_ssize_t pos = 0, i = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwds, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(names.get(), i++, key);
        values.push_back(value);
      }
    }
    PyObject* unused[1] = {};
    bind_arguments(constructor_signature, values.data(), nargs, names.get(), unused);
    return nullptr;
  } catch (...) {
    return raise_current_exception();
  }
}

PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (PyTuple_GET_SIZE(args) > 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) > 0)) {
    return refuse_constructor_arguments(args, kwds);
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_tree(self)->tree) tree::PriceTree();
  as_tree(self)->borrow = 0;
  return self;
}

void tree_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_tree(self)->tree.~PriceTree();  // nodes live in one array: no recursion however deep
  type->tp_free(self);
  Py_DECREF(type);
}

// --- methods -------------------------------------------------------------------------------------

using Tree = tree::PriceTree;

const auto times_param = required<I64Vec>("times");
const auto prices_param = required<F64Vec>("prices");
const auto volumes_param = required<F64Vec>("volumes");
Signature build_signature{
    "build_tree",
    {times_param.name, prices_param.name, volumes_param.name},
    {param_type_text(times_param), param_type_text(prices_param), param_type_text(volumes_param)},
    {},  // interned when the type is created
    3,
    "None",
};

PyObject* build_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* slots[3] = {};
    if (!bind_arguments(build_signature, args, nargs, kwnames, slots)) return nullptr;
    CallScope scope;
    auto times = convert_param(times_param, slots[0]);
    auto prices = convert_param(prices_param, slots[1]);
    auto volumes = convert_param(volumes_param, slots[2]);
    PriceTreeObject* obj = as_tree(self);
    ExclusiveBorrow borrow(obj);
    without_gil([&] { obj->tree.build(times, prices, volumes); });
    Py_RETURN_NONE;
  } catch (...) {
    return raise_current_exception();
  }
}

// The reports take no arguments; each signature's result type follows the report's native type
// and the conversion its entry applies.
Signature report_signature(const char* name, std::string result_type) {
  return Signature{name, {}, {}, {}, 0, std::move(result_type)};
}

using Structure = decltype(std::declval<const Tree&>().structure());
const Signature structure_signature =
    report_signature("get_tree_structure", result_type_text<Structure>());

PyObject* get_tree_structure(PyObject* self, PyObject*) {
  try {
    PriceTreeObject* obj = as_tree(self);
    SharedBorrow borrow(obj);
    Structure text = without_gil([&] { return obj->tree.structure(); });
    return to_python(text).release();
  } catch (...) {
    return raise_current_exception();
  }
}

// (nodes, edges), each converted with as_list.
using Visualization = decltype(std::declval<const Tree&>().visualization());
const Signature visualization_signature = report_signature(
    "get_visualization_data", "tuple[" + AsList::type_text<decltype(Visualization::nodes)>() +
                                  ", " + AsList::type_text<decltype(Visualization::edges)>() + "]");

PyObject* get_visualization_data(PyObject* self, PyObject*) {
  try {
    PriceTreeObject* obj = as_tree(self);
    SharedBorrow borrow(obj);
    Visualization v = without_gil([&] { return obj->tree.visualization(); });
    return as_tuple(as_list(std::move(v.nodes)), as_list(std::move(v.edges))).release();
  } catch (...) {
    return raise_current_exception();
  }
}

using StatisticsReport = decltype(std::declval<const Tree&>().statistics_report());
const Signature statistics_signature =
    report_signature("get_tree_statistics", AsList::type_text<StatisticsReport>());

PyObject* get_tree_statistics(PyObject* self, PyObject*) {
  try {
    return as_list(readable(self).statistics_report()).release();
  } catch (...) {
    return raise_current_exception();
  }
}

// A dict of groups, each a dict of named values.
using FeatureGroups = decltype(std::declval<const Tree&>().features());
using FeatureValue = FeatureGroups::value_type::second_type::value_type::second_type;
const Signature features_signature = report_signature(
    "get_all_features", "dict[str, dict[str, " + result_type_text<FeatureValue>() + "]]");

PyObject* get_all_features(PyObject* self, PyObject*) {
  try {
    DictBuilder groups;
    for (auto& [group, values] : readable(self).features()) {
      DictBuilder inner;
      for (auto& [key, value] : values) inner.set(key, value);
      groups.set(group, inner.finish());
    }
    return groups.finish().release();
  } catch (...) {
    return raise_current_exception();
  }
}

struct Method {
  const Signature* signature;  // name, parameters after self, result type
  PyCFunction entry;
  int flags;
};

// In the order of the class's dict; get_all_features is listed after the properties.
const Method kMethods[] = {
    {&build_signature, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&build_tree)),
     METH_FASTCALL | METH_KEYWORDS},
    {&structure_signature, &get_tree_structure, METH_NOARGS},
    {&visualization_signature, &get_visualization_data, METH_NOARGS},
    {&statistics_signature, &get_tree_statistics, METH_NOARGS},
    {&features_signature, &get_all_features, METH_NOARGS},
};
constexpr std::size_t kMethodCount = std::size(kMethods);
constexpr std::size_t kMethodsBeforeProperties = kMethodCount - 1;

// The stored docstring is the head "name($self, a, b=...)\n--\n\n" twice: CPython takes the
// first copy as __text_signature__ and leaves the second as __doc__.
std::string method_docstring(const Signature& sig) {
  std::string head = sig.function_name;
  head += "($self";
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    head += ", ";
    head += sig.names[i];
    if (i >= sig.required) head += "=...";
  }
  head += ")\n--\n\n";
  return head + head;
}

// Filled from kMethods when the type is created; they live for the process.
std::string method_docs[kMethodCount];
PyMethodDef method_defs[kMethodsBeforeProperties + 1] = {};  // null-terminated
PyMethodDef get_all_features_def = {};

void fill_method_defs() {
  if (method_defs[0].ml_name != nullptr) return;  // a type was created from them before
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const Method& m = kMethods[i];
    method_docs[i] = method_docstring(*m.signature);
    PyMethodDef def{m.signature->function_name, m.entry, m.flags, method_docs[i].c_str()};
    (i < kMethodsBeforeProperties ? method_defs[i] : get_all_features_def) = def;
  }
}

// --- properties ----------------------------------------------------------------------------------

template <auto Read>
PyObject* read_property(PyObject* self, void*) {
  try {
    return to_python(Read(readable(self))).release();
  } catch (...) {
    return raise_current_exception();
  }
}

// A read-only property: its getter and the Python type of what the getter converts.
struct Property {
  const char* name;
  getter get;
  std::string (*type_text)();
};

template <auto Read>
constexpr Property property(const char* name) {
  using Value = decltype(Read(std::declval<const Tree&>()));
  return Property{name, &read_property<Read>, &result_type_text<Value>};
}

#define LUMORA_PROPERTY(name, expr) property<[](const Tree& t) { return expr; }>(name)

constexpr Property kProperties[] = {
    LUMORA_PROPERTY("min_depth", t.statistics().min_depth),
    LUMORA_PROPERTY("max_depth", t.statistics().max_depth),
    LUMORA_PROPERTY("avg_depth", t.avg_depth()),
    LUMORA_PROPERTY("total_nodes", t.statistics().total_nodes),
    LUMORA_PROPERTY("leaf_nodes", t.statistics().leaf_nodes),
    LUMORA_PROPERTY("internal_nodes", t.statistics().internal_nodes),
    LUMORA_PROPERTY("leaf_internal_ratio", t.leaf_internal_ratio()),
    LUMORA_PROPERTY("degree_one_nodes", t.statistics().degree_one_nodes),
    LUMORA_PROPERTY("degree_two_nodes", t.statistics().degree_two_nodes),
    LUMORA_PROPERTY("degree_ratio", t.degree_ratio()),
    LUMORA_PROPERTY("avg_balance_factor", t.avg_balance_factor()),
    LUMORA_PROPERTY("max_balance_factor", t.statistics().max_balance),
    LUMORA_PROPERTY("skewness", t.shape().skewness),
    LUMORA_PROPERTY("avg_path_length", t.avg_path_length()),
    LUMORA_PROPERTY("max_path_length", t.statistics().max_path),
    LUMORA_PROPERTY("avg_subtree_nodes", t.avg_subtree_nodes()),
    LUMORA_PROPERTY("max_subtree_nodes", t.statistics().max_subtree),
    LUMORA_PROPERTY("min_width", t.shape().min_width),
    LUMORA_PROPERTY("max_width", t.shape().max_width),
    LUMORA_PROPERTY("avg_width", t.shape().avg_width),
    LUMORA_PROPERTY("completeness", t.completeness()),
    LUMORA_PROPERTY("density", t.density()),
    LUMORA_PROPERTY("critical_nodes", t.shape().critical_nodes),
    LUMORA_PROPERTY("asl", t.shape().asl),
    LUMORA_PROPERTY("wpl", t.shape().wpl),
    LUMORA_PROPERTY("diameter", t.shape().diameter),
    LUMORA_PROPERTY("total_volume", t.statistics().total_volume),
    LUMORA_PROPERTY("avg_volume_per_node", t.avg_volume_per_node()),
    LUMORA_PROPERTY("price_range",
                    std::make_pair(t.statistics().min_price, t.statistics().max_price)),
    LUMORA_PROPERTY("time_range", std::make_pair(t.statistics().min_time, t.statistics().max_time)),
};

#undef LUMORA_PROPERTY

PyGetSetDef getset_defs[std::size(kProperties) + 1] = {};  // null-terminated

void fill_getset_defs() {
  for (std::size_t i = 0; i < std::size(kProperties); ++i) {
    getset_defs[i] =
        PyGetSetDef{kProperties[i].name, kProperties[i].get, nullptr, nullptr, nullptr};
  }
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&tree_dealloc)},
    {Py_tp_methods, method_defs},
    {Py_tp_getset, getset_defs},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec spec = {
    "lumora.PriceTree",
    sizeof(PriceTreeObject),
    0,
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    slots,
};

PyObject* type_object = nullptr;  // created once per process

PyObject* create_type() {
  if (build_signature.interned.size() != build_signature.names.size()) {
    build_signature.interned.clear();  // an earlier attempt failed part way
    for (const char* name : build_signature.names) {
      PyObject* interned = PyUnicode_InternFromString(name);
      if (interned == nullptr) return nullptr;
      build_signature.interned.push_back(interned);  // kept for the life of the process
    }
  }
  fill_method_defs();
  fill_getset_defs();
  Ref type(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  Ref descriptor(PyDescr_NewMethod(tp, &get_all_features_def));
  if (!descriptor) return nullptr;
  if (PyDict_SetItemString(tp->tp_dict, get_all_features_def.ml_name, descriptor.get()) < 0) {
    return nullptr;
  }
  PyType_Modified(tp);
  return type.release();
}

ClassMembers price_tree_members() {
  ClassMembers members{&constructor_signature, {}, {}};
  for (const Method& m : kMethods) members.methods.push_back(m.signature);
  for (const Property& p : kProperties) members.properties.push_back({p.name, p.type_text()});
  return members;
}

// A new reference to the type object, created on first use (later imports reuse it); null with
// an exception set on failure.
PyObject* price_tree_type() {
  if (type_object == nullptr) type_object = create_type();
  Py_XINCREF(type_object);
  return type_object;
}

}  // namespace
}  // namespace lumora::frame

namespace lumora::bindings {
const frame::Class PriceTree{"PriceTree", &frame::price_tree_type, &frame::price_tree_members};
}  // namespace lumora::bindings
