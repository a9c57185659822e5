// Binding of the parallel task runner: argument checks, the resume filter, turning the caller's
// function into source text (or a pickle loader), and the final read-back of the backup file.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/backup_results.hpp"
#include "frame/registry.hpp"
#include "kernels/common/errors.hpp"
#include "kernels/runner/backup_file.hpp"
#include "kernels/runner/task_runner.hpp"
#include "kernels/runner/worker_process.hpp"
#include "worker_script.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {

// A Python list, passed through borrowed; its elements are checked by the body.
struct ListArg {
  static std::string py_type() { return "list[list[Any]]"; }
  using Native = PyObject*;
  static Native convert(PyObject* obj) {
    if (!PyList_Check(obj)) raise_wrong_type(obj, "PyList");
    return obj;
  }
};

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw PythonError{};
  return std::string(data, static_cast<std::size_t>(size));
}

// sys.executable, or "" when it is not a usable str.
std::string calling_interpreter() {
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  if (executable == nullptr || !PyUnicode_Check(executable)) return "";
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(executable, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Every element must be a list [date, code].
std::vector<runner::Task> read_tasks(PyObject* args) {
  std::vector<runner::Task> tasks;
  tasks.reserve(static_cast<std::size_t>(PyList_GET_SIZE(args)));
  // The size is re-read on every step: converting an element can run Python code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(args, i));
    if (!PyList_Check(item.get())) raise_wrong_type(item.get(), "PyList");
    if (PyList_GET_SIZE(item.get()) != 2) {
      throw ValueError("Each task should have exactly 2 parameters: date and code");
    }
    Ref date = Ref::borrow(PyList_GET_ITEM(item.get(), 0));
    Ref code = Ref::borrow(PyList_GET_ITEM(item.get(), 1));
    runner::Task task;
    task.date = Int64::convert(date.get());
    task.code = Str::convert(code.get());
    tasks.push_back(std::move(task));
  }
  return tasks;
}

constexpr const char* kCannotSerialize =
    "Cannot serialize the Python function. Please ensure the function can be pickled or provide "
    "source code.";

// The function's source text, or a loader that unpickles it as `user_function`.
std::string build_python_code(PyObject* function) {
  Ref inspect = checked(PyImport_ImportModule("inspect"));
  // Called with the object as the one argument (a tuple is passed whole, never unpacked).
  Ref name = checked(PyUnicode_FromString("getsource"));
  Ref source(PyObject_CallMethodObjArgs(inspect.get(), name.get(), function, nullptr));
  if (source) {
    if (!PyUnicode_Check(source.get())) {
      PyErr_Format(PyExc_TypeError, "inspect.getsource() returned '%.200s', not 'str'",
                   Py_TYPE(source.get())->tp_name);
      throw PythonError{};
    }
    return utf8_of(source.get());
  }
  PyErr_Clear();
  Ref pickle = checked(PyImport_ImportModule("pickle"));
  Ref dumps = checked(PyUnicode_FromString("dumps"));
  Ref data(PyObject_CallMethodObjArgs(pickle.get(), dumps.get(), function, nullptr));
  if (!data) {
    PyErr_Clear();
    throw ValueError(kCannotSerialize);
  }
  Ref base64 = checked(PyImport_ImportModule("base64"));
  Ref b64encode = checked(PyUnicode_FromString("b64encode"));
  Ref encoded =
      checked(PyObject_CallMethodObjArgs(base64.get(), b64encode.get(), data.get(), nullptr));
  Ref text = checked(PyObject_CallMethod(encoded.get(), "decode", nullptr));
  return "\nimport pickle\nimport base64\n_func_data = base64.b64decode('" + utf8_of(text.get()) +
         "')\nuser_function = pickle.loads(_func_data)\n";
}

// What query_backup returns, limited in update mode to the dates and the codes of the tasks.
Ref read_back(const std::string& backup_file, const std::optional<runner::TaskFilters>& filters) {
  if (!filters) return query_backup_result(backup_file);
  return query_backup_result(backup_file, filters->dates, filters->codes);
}

// A backup file that cannot take the results fails before any work rather than at the first
// append after all the work: a path the system refuses as open() would, a file in a layout that
// is never written (or of another factor count) with the ValueError of runner::check_appendable.
void check_backup_path(const std::string& backup_file, std::uint32_t expected_result_length) {
  if (backup_file.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  if (const int err = runner::backup_path_error(backup_file)) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, backup_file.c_str());
    throw PythonError{};
  }
  without_gil([&] { runner::check_appendable(backup_file, expected_result_length); });
}

Ref run_pools_queue_impl(PyObject* python_function, PyObject* args, std::uint32_t n_jobs,
                         const std::string& backup_file, std::uint32_t expected_result_length,
                         std::optional<std::uint32_t> restart_interval,
                         std::optional<bool> update_mode, std::optional<bool> return_results) {
  if (restart_interval && *restart_interval == 0) {
    throw ValueError("restart_interval must be greater than 0");
  }
  // Without a worker nothing would ever run, and the call would look like a finished run.
  if (n_jobs == 0) throw ValueError("n_jobs must be greater than 0");
  // A non-callable would run in no task: each would be stored as NaNs and count as done.
  if (!PyCallable_Check(python_function)) {
    PyErr_Format(PyExc_TypeError, "argument 'python_function': '%.200s' object is not callable",
                 Py_TYPE(python_function)->tp_name);
    throw PythonError{};
  }
  std::vector<runner::Task> tasks = read_tasks(args);
  const bool update = update_mode.value_or(false);
  const bool want_results = return_results.value_or(true);

  std::optional<runner::TaskFilters> filters;
  if (update) filters = runner::filters_of(tasks);
  auto final_read = [&] { return read_back(backup_file, filters); };

  runner::ResumePlan plan =
      runner::plan_resume(tasks, backup_file, filters ? &filters->dates : nullptr);
  std::vector<runner::Task> pending = std::move(plan.pending);
  const std::size_t remaining = pending.size();
  if (remaining == 0) {
    if (!want_results) {
      runner::print_out("✅ 所有任务都已完成，不返回结果\n");
      return Ref::borrow(Py_None);
    }
    return final_read();
  }

  check_backup_path(backup_file, expected_result_length);

  const auto start = std::chrono::steady_clock::now();
  const std::string counts =
      std::to_string(remaining) + ", 已完成: " + std::to_string(plan.completed);
  if (update) {
    runner::print_out("📋 传入任务数: " + std::to_string(tasks.size()) + ", 待处理: " + counts +
                      "\n");
  } else {
    runner::print_out("📋 总任务数: " + std::to_string(remaining + plan.completed) +
                      ", 待处理: " + counts + "\n");
  }
  tasks.clear();
  tasks.shrink_to_fit();

  runner::RunSettings settings;
  settings.python_code = build_python_code(python_function);
  settings.interpreter = runner::choose_interpreter(calling_interpreter());
  settings.backup_path = backup_file;
  settings.factor_count = expected_result_length;
  settings.restart_interval = restart_interval.value_or(200);
  settings.n_jobs = n_jobs;
  settings.worker_script = generated::kWorkerScript;
  settings.start = start;

  // The run releases the interpreter lock, so the caller's other Python threads keep going; the
  // lock is taken back only for the periodic signal check, so that Ctrl-C ends the run after every
  // received result has been stored.
  const runner::RunOutcome outcome = without_gil([&] {
    return runner::run_tasks(settings, std::move(pending), [] {
      const PyGILState_STATE held = PyGILState_Ensure();
      const bool interrupted = PyErr_CheckSignals() != 0;
      PyGILState_Release(held);
      return interrupted;
    });
  });
  if (outcome == runner::RunOutcome::Interrupted) {
    if (PyErr_Occurred()) throw PythonError{};
    throw KeyboardInterrupt("");
  }
  if (!want_results) {
    runner::print_out("✅ 任务完成，不返回结果\n");
    return Ref::borrow(Py_None);
  }
  runner::print_out("📖 读取最终备份结果...\n");
  return final_read();
}

}  // namespace

const Function run_pools_queue = define(
    "run_pools_queue", "", returns(kQueryBackupResultType), &run_pools_queue_impl,
    required<Object>("python_function").typed("Callable[..., Any]"),
    required<ListArg>("args"), required<Count>("n_jobs"),
    required<Str>("backup_file"), required<Count>("expected_result_length"),
    optional<Opt<Count>>("restart_interval"), optional<Opt<Bool>>("update_mode"),
    optional<Opt<Bool>>("return_results"));

// --- private hooks of the pure-Python companions ------------------------------------------------
// lumora_dask runs the same work on a Dask cluster and keeps the same backup file: it takes the
// resume plan, appends results and reads the file back through these, so every step shares the
// native runner's code. They are module attributes outside __all__.

namespace {

// One result to store, given as the tuple (date, code, timestamp, facs).
struct RecordArg {
  using Native = runner::TaskResult;
  static Native convert(PyObject* obj) {
    if (!PyTuple_Check(obj)) raise_wrong_type(obj, "tuple");
    if (PyTuple_GET_SIZE(obj) != 4) {
      throw ValueError("A record is a tuple (date, code, timestamp, facs)");
    }
    runner::TaskResult r;
    r.date = Int64::convert(PyTuple_GET_ITEM(obj, 0));
    r.code = Str::convert(PyTuple_GET_ITEM(obj, 1));
    r.timestamp = Int64::convert(PyTuple_GET_ITEM(obj, 2));
    r.facs = FloatSeq::convert(PyTuple_GET_ITEM(obj, 3));
    return r;
  }
};

Ref task_list(const std::vector<runner::Task>& tasks) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(tasks.size())));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    as_tuple(tasks[i].date, tasks[i].code).release());
  }
  return list;
}

}  // namespace

// _pending_tasks(args, backup_file, update_mode=None) -> (pending, completed): the tasks of
// `args` (checked as run_pools_queue checks them) that the backup file does not hold yet, as
// (date, code) tuples in input order, and the number of stored pairs that count as done.
const Function pending_tasks_hook = define(
    "_pending_tasks", "", returns("tuple[list[tuple[int, str]], int]"),
    [](PyObject* args, const std::string& backup_file, std::optional<bool> update_mode) {
      const std::vector<runner::Task> tasks = read_tasks(args);
      std::optional<runner::TaskFilters> filters;
      if (update_mode.value_or(false)) filters = runner::filters_of(tasks);
      const runner::ResumePlan plan = without_gil([&] {
        return runner::plan_resume(tasks, backup_file, filters ? &filters->dates : nullptr);
      });
      return as_tuple(task_list(plan.pending), plan.completed);
    },
    required<ListArg>("args"), required<Str>("backup_file"), optional<Opt<Bool>>("update_mode"));

// _append_backup(backup_file, expected_result_length, records): appends the (date, code,
// timestamp, facs) tuples as one batch with the runner's writer.
const Function append_backup_hook = define(
    "_append_backup", "",
    [](const std::string& backup_file, std::uint32_t expected_result_length,
       const std::vector<runner::TaskResult>& records) {
      without_gil([&] { runner::append_batch(backup_file, records, expected_result_length); });
      return std::nullopt;
    },
    required<Str>("backup_file"), required<Count>("expected_result_length"),
    required<SeqOf<RecordArg>>("records"));

// _read_backup(backup_file, tasks=None): what run_pools_queue returns at the end of a run; with
// `tasks` (the run's args in update mode) only the rows of their dates and codes.
const Function read_backup_hook = define(
    "_read_backup", "", returns(kQueryBackupResultType),
    [](const std::string& backup_file, std::optional<PyObject*> tasks) {
      std::optional<runner::TaskFilters> filters;
      if (tasks) filters = runner::filters_of(read_tasks(*tasks));
      return read_back(backup_file, filters);
    },
    required<Str>("backup_file"), optional<Opt<ListArg>>("tasks"));

// _check_backup_path(backup_file, expected_result_length): raises as run_pools_queue does before
// any work when the results of the run could not be appended to the backup file.
const Function check_backup_path_hook = define(
    "_check_backup_path", "",
    [](const std::string& backup_file, std::uint32_t expected_result_length) {
      check_backup_path(backup_file, expected_result_length);
      return std::nullopt;
    },
    required<Str>("backup_file"), required<Count>("expected_result_length"));

}  // namespace lumora::bindings
