"""The module frame: registration order, docstring heads, signatures, argument binding and the
parameter kinds, checked generically for every registered function."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora
from function_table import FUNCTIONS, PRICE_TREE_AFTER

REGISTERED = [row for row in FUNCTIONS if hasattr(lumora, row[0])]
ids = [row[0] for row in REGISTERED]


def parameters(text_signature):
    inner = text_signature[text_signature.index("(") + 1 : -1]
    return [p.split("=")[0] for p in inner.split(", ")] if inner else []


def test_all_lists_registered_names_in_table_order():
    expected = [name for name, *_ in FUNCTIONS if hasattr(lumora, name)]
    if hasattr(lumora, "PriceTree"):
        placed = sum(1 for name, *_ in FUNCTIONS[:PRICE_TREE_AFTER] if hasattr(lumora, name))
        expected.insert(placed, "PriceTree")
    assert lumora.__all__ == expected
    assert set(lumora.__all__) <= set(dir(lumora))
    # Nothing public is registered outside the table.
    table = {name for name, *_ in FUNCTIONS} | {"PriceTree"}
    public = {n for n in dir(lumora) if not n.startswith("_") and callable(getattr(lumora, n))}
    assert public - table == {"InternalFault"}


def test_all_holds_every_public_name_once_every_function_exists():
    if not all(hasattr(lumora, name) for name, *_ in FUNCTIONS):
        pytest.skip("some functions of the table are not registered yet")
    expected = [name for name, *_ in FUNCTIONS]
    expected.insert(PRICE_TREE_AFTER, "PriceTree")
    assert len(expected) == 84 and expected[24] == "PriceTree"
    assert lumora.__all__ == expected


_SECOND_IMPORTS = """
import sys, _testcapi
import lumora
code = "try:\\n    import lumora\\nexcept ImportError as e:\\n    open(%r, 'w').write(str(e))\\n"
_testcapi.run_in_subinterp(code % sys.argv[1])
print(open(sys.argv[1]).read())
del sys.modules["lumora"]
try:
    import lumora
except ImportError as e:
    print(e)
print(lumora.sum_as_string(2, 3))  # the first module object keeps working
"""


def test_module_is_initialised_once_per_process(tmp_path):
    pytest.importorskip("_testcapi")
    out = subprocess.run([sys.executable, "-c", _SECOND_IMPORTS, str(tmp_path / "sub.txt")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    sub, again, result = out.stdout.splitlines()
    assert "only once" in sub and "only once" in again
    assert result == "5"


def test_internal_fault_class_derives_from_base_exception_and_is_not_exported():
    fault = lumora.InternalFault
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert "InternalFault" not in lumora.__all__


@pytest.mark.parametrize("name,signature,required,prose", REGISTERED, ids=ids)
def test_docstring_head_and_signature(name, signature, required, prose):
    fn = getattr(lumora, name)
    assert fn.__name__ == name
    assert fn.__module__ == "lumora"
    head = signature + "\n--\n\n"
    assert fn.__doc__.startswith(head)
    rest = fn.__doc__[len(head):]
    if prose:
        assert rest.strip()
    else:
        assert rest == ""
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params] == parameters(signature)
    for i, p in enumerate(params):
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is (inspect.Parameter.empty if i < required else Ellipsis)


def _call(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


WITH_PARAMS = [row for row in REGISTERED if parameters(row[1])]


@pytest.mark.parametrize("name,signature,required,prose", WITH_PARAMS,
                         ids=[r[0] for r in WITH_PARAMS])
def test_binding_errors_use_the_documented_wording(name, signature, required, prose):
    fn = getattr(lumora, name)
    names = parameters(signature)
    total = len(names)
    # Binding fails before any argument is converted, so placeholders suffice.
    takes = str(total) if total == required else f"from {required} to {total}"
    given = total + 1
    assert _call(fn, *([object()] * given)) == (
        f"{name}() takes {takes} positional arguments but {given} were given")
    assert _call(fn, no_such_parameter=1) == (
        f"{name}() got an unexpected keyword argument 'no_such_parameter'")
    assert _call(fn, object(), **{names[0]: 1}) == (
        f"{name}() got multiple values for argument '{names[0]}'")
    if required:
        missing = [f"'{n}'" for n in names[:required]]
        listed = missing[0] if len(missing) == 1 else ", ".join(missing[:-1]) + " and " + missing[-1]
        plural = "s" if required > 1 else ""
        assert _call(fn) == f"{name}() missing {required} required positional argument{plural}: {listed}"


def test_missing_lists_only_the_absent_required_parameters():
    assert _call(lumora.trend_2d, axis=1) == "trend_2d() missing 1 required positional argument: 'arr'"


def test_single_given_uses_was():
    assert _call(lumora.trend_2d, np.zeros((1, 1)), 1, 2) == (
        "trend_2d() takes 2 positional arguments but 3 were given")
    with pytest.raises(TypeError):
        lumora.test_function(1)


def test_keywords_bind_by_name_in_any_order():
    m = np.array([[1.0, 2.0, 3.0]])
    assert lumora.trend_2d(axis=1, arr=m) == lumora.trend_2d(m, 1)
    name = "".join(["a", "x", "i", "s"])  # a non-interned keyword string
    assert lumora.trend_2d(m, **{name: 1}) == lumora.trend_2d(m, 1)


# --- parameter kinds -------------------------------------------------------------------------

def _prefixed(fn, param, *args):
    with pytest.raises(TypeError) as info:
        fn(*args)
    message = str(info.value)
    assert message.startswith(f"argument '{param}': ")
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == message[len(f"argument '{param}': "):]
    return message


@pytest.mark.parametrize(
    "value,fragment",
    [
        ([1.0, 2.0], "'list' object cannot be converted to"),
        (np.zeros((2, 2)), "dimensionality mismatch:\n from=2, to=1"),
        (np.arange(3), "type mismatch:\n from=int64, to=float64"),
        (np.zeros(3, dtype=np.float32), "type mismatch:\n from=float32, to=float64"),
        (None, "'NoneType' object cannot be converted to"),
    ],
)
def test_float64_vector_refusals(value, fragment):
    assert fragment in _prefixed(lumora.trend_fast, "arr", value)


def test_float64_matrix_refusals():
    assert "dimensionality mismatch:\n from=1, to=2" in _prefixed(lumora.trend_2d, "arr", np.zeros(3), 0)
    assert "type mismatch" in _prefixed(lumora.trend_2d, "arr", np.zeros((2, 2), dtype=np.int32), 0)


def test_float64_vector_reads_strided_and_reversed_views_in_view_order():
    base = np.array([5.0, 1.0, 4.0, 2.0, 3.0, 9.0, 0.5, 7.0])
    for view in (base[::-1], base[::2], base[1::3], base[::-2]):
        assert lumora.trend_fast(view) == pytest.approx(lumora.trend_fast(np.ascontiguousarray(view)))
    assert lumora.trend_fast(np.array([1.0, 2.0, 3.0])[::-1]) == pytest.approx(-1.0)


def test_integer_kinds():
    assert lumora.sum_as_string(2, 3) == "5"
    assert lumora.sum_as_string(np.int64(7), True) == "8"  # __index__ objects are integers
    assert lumora.sum_as_string(2**32 - 1, 2**32 - 1) == str(2 * (2**32 - 1))
    with pytest.raises(OverflowError):
        lumora.sum_as_string(-1, 2)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        lumora.sum_as_string(2**32, 0)
    _prefixed(lumora.sum_as_string, "a", 1.5, 2)
    _prefixed(lumora.sum_as_string, "b", 1, "2")
    # signed 32-bit
    m = np.zeros((1, 1))
    with pytest.raises(OverflowError):
        lumora.trend_2d(m, 2**31)
    _prefixed(lumora.trend_2d, "axis", m, 1.0)


def test_overflow_and_value_errors_pass_without_prefix():
    with pytest.raises(OverflowError) as info:
        lumora.sum_as_string(1, -5)
    assert not str(info.value).startswith("argument")


def test_test_function_is_stable():
    first = lumora.test_function()
    assert isinstance(first, str) and len(first) == 16
    assert lumora.test_function() == first


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer aborts on impossible allocations instead of failing them")
def test_failed_allocation_raises_memory_error_and_module_stays_usable():
    # A zero-stride view that claims 2**40 columns: the result buffer cannot be allocated.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1, 2**40), strides=(0, 0))
    with pytest.raises(MemoryError):
        lumora.trend_2d(huge, 0)
    assert lumora.trend_2d(np.array([[1.0, 2.0]]), 1) == [pytest.approx(1.0)]


def test_arguments_are_not_modified():
    a = np.array([3.0, np.nan, 1.0, 2.0])
    before = a.copy()
    lumora.trend_fast(a)
    lumora.trend(a)
    np.testing.assert_array_equal(a, before)


# --- kinds exercised through functions of other families ----------------------------------------

X3 = np.array([[1.0], [2.0], [3.0]])
Y3 = np.array([2.0, 4.0, 6.0])


@pytest.mark.parametrize("flag", [1, 0, np.True_, np.False_, "yes"])
def test_bool_argument_refuses_everything_but_true_and_false(flag):
    message = _prefixed(lumora.ols, "calculate_r2", X3, Y3, flag)
    assert "cannot be converted to" in message


def test_optional_none_behaves_as_absent():
    np.testing.assert_array_equal(lumora.ols(X3, Y3, None), lumora.ols(X3, Y3))
    np.testing.assert_array_equal(lumora.ols(X3, Y3, calculate_r2=None), lumora.ols(X3, Y3, True))


def test_vector_result_takes_over_the_native_buffer():
    result = lumora.ols(X3, Y3)
    assert result.dtype == np.float64 and result.ndim == 1
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata and result.base is not None
    result[0] = 42.0  # writeable and independent of any other result
    assert lumora.ols(X3, Y3)[0] != 42.0


def test_internal_fault_is_raised_caught_by_base_exception_and_leaves_module_usable():
    t = np.arange(5.0)
    with pytest.raises(lumora.InternalFault, match="^不支持的统计类型: bogus$"):
        try:
            lumora.rolling_window_stat(t, t, 1.0, "bogus", True)
        except Exception:  # noqa: BLE001 - must not be caught here
            pytest.fail("the internal fault was caught as an ordinary Exception")
    assert lumora.rolling_window_stat(t, t, 1.0, "sum", True).tolist() == [1.0, 3.0, 5.0, 7.0, 4.0]


def test_str_argument_refuses_non_str():
    t = np.arange(3.0)
    for value in (3, b"mean", None):
        assert "cannot be converted to 'str'" in _prefixed(
            lumora.rolling_window_stat, "stat_type", t, t, 1.0, value, True)


@pytest.mark.parametrize(
    "value", [[3, 1, 2], (3.0, 1.0, 2.0), np.array([3, 1, 2], dtype=np.int32), np.array([3.0, 1.0, 2.0])])
def test_float_sequence_accepts_lists_tuples_and_arrays(value):
    assert lumora.min_range_loop(value) == lumora.min_range_loop([3.0, 1.0, 2.0])


@pytest.mark.parametrize("dtype", ["f8", "f4", "f2", "i8", "u8", "i1", "?", "g"])
def test_float_sequence_from_a_numeric_array_gives_float_of_each_item(dtype):
    values = np.array([3, -7, 2**53 + 1, 0, 11, 2**62, -1], dtype=np.int64)
    if dtype == "?":
        values = values % 2
    with np.errstate(over="ignore"):  # float16 turns the large values into infinities
        arr = values.astype(dtype) if dtype[0] in "iu?" else (values / 7).astype(dtype)
    if dtype == "u8":
        arr = np.abs(values).astype(dtype)
    items = [float(x) for x in arr]
    assert lumora.find_max_range_product(arr) == lumora.find_max_range_product(items)
    assert lumora.min_range_loop(arr[::-2]) == lumora.min_range_loop(items[::-2])


class _IndexedSequence:
    """A sequence known only through __getitem__; its length query is given per test."""

    def __init__(self, values, length):
        self.values, self.length = values, length

    def __len__(self):
        return self.length()

    def __getitem__(self, i):
        return self.values[i]


def _failing_length():
    raise RuntimeError("no length")


@pytest.mark.parametrize("length", [_failing_length, lambda: 2**62], ids=["fails", "absurd"])
def test_float_sequence_length_only_sizes_the_reservation(length):
    assert lumora.min_range_loop(_IndexedSequence([3.0, 1.0, 2.0], length)) == (
        lumora.min_range_loop([3.0, 1.0, 2.0]))


@pytest.mark.parametrize(
    "value,fragment",
    [
        ("312", "'str' object cannot be converted to"),
        (5, "'int' object cannot be converted to"),
        ({1: 2}, "'dict' object cannot be converted to"),
        ([1.0, "a"], "must be real number, not str"),
        ([1.0, None], "must be real number, not NoneType"),
    ],
)
def test_float_sequence_refusals(value, fragment):
    assert fragment in _prefixed(lumora.min_range_loop, "s", value)


def _unaligned(values):
    """A view of `values` as a field of a packed record array: not naturally aligned."""
    values = np.asarray(values)
    rec = np.zeros(values.shape, dtype=[("pad", "i1"), ("x", values.dtype)])
    rec["x"] = values
    view = rec["x"]
    assert not view.flags.aligned
    return view


def test_unaligned_arrays_are_read_correctly():
    rng = np.random.default_rng(5)
    x = rng.normal(size=100).cumsum()
    assert lumora.trend_fast(_unaligned(x)) == lumora.trend_fast(x)
    assert lumora.trend_fast(_unaligned(x)[::-3]) == lumora.trend_fast(x[::-3])
    m = rng.normal(size=(6, 7))
    assert lumora.trend_2d(_unaligned(m), 0) == lumora.trend_2d(m, 0)
    t = np.arange(50, dtype=np.int64) * 10**8
    order = np.arange(50, dtype=np.int64) % 7
    volume = (np.arange(50, dtype=np.int64) % 5) + 1
    np.testing.assert_array_equal(
        lumora.order_contamination(_unaligned(t), _unaligned(order), _unaligned(volume)),
        lumora.order_contamination(t, order, volume))


_FAILED_IMPORTS = """
import gc, os, sys, types, _testcapi, numpy

def attempt(n):
    # One allocation fails during the first import; a retry must then succeed or report the
    # original kind of failure, and may say "only once" only if the first registration completed.
    _testcapi.set_nomemory(n, n + 1)
    try:
        import lumora
        return 0
    except BaseException:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    try:
        import lumora
        return 1 if lumora.sum_as_string(2, 3) == "5" else 9
    except ImportError as e:
        if "only once" not in str(e):
            return 8
        complete = [m for m in gc.get_objects() if isinstance(m, types.ModuleType)
                    and m.__name__ == "lumora" and hasattr(m, "InternalFault")]
        return 1 if complete else 3

n, first_ok_in_a_row, failed = 1, 0, 0
while first_ok_in_a_row < 25:
    pid = os.fork()
    if pid == 0:
        os._exit(attempt(n))
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if code not in (0, 1):
        print("allocation", n, "code", code)
        sys.exit(1)
    failed += code
    first_ok_in_a_row = first_ok_in_a_row + 1 if code == 0 else 0
    n += 3
print("failed first imports:", failed)
"""


@pytest.mark.skipif(sys.version_info[:3] == (3, 13, 0),
                    reason="CPython 3.13.0 itself crashes when an allocation fails during type "
                    "creation and the import is retried (standard-library modules do the same)")
def test_a_failed_first_import_can_be_retried():
    pytest.importorskip("_testcapi")
    if not hasattr(os, "fork"):
        pytest.skip("needs fork")
    out = subprocess.run([sys.executable, "-c", _FAILED_IMPORTS], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    assert int(out.stdout.split()[-1]) > 50  # allocations inside the registration did fail
