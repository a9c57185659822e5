"""A sweep over every registered function with one sample call each: memory layouts of the array
arguments must not change results, degenerate contents must give a result or an ordinary
exception (never a crash, hang, SystemError or internal fault), inputs stay untouched and
reference counts stay stable."""
import faulthandler
import math
import sys

import numpy as np
import pytest

import lumora
from function_table import FUNCTIONS
from sample_arguments import NO_SAMPLE, SAMPLES

REGISTERED = [name for name, *_ in FUNCTIONS if hasattr(lumora, name)]
SWEPT = [name for name in REGISTERED if name not in NO_SAMPLE]


def test_every_registered_function_has_a_sample_or_a_reason():
    missing = [name for name in REGISTERED if name not in SAMPLES and name not in NO_SAMPLE]
    assert missing == []


@pytest.fixture(autouse=True)
def _no_hang():
    # A hang fails the run with every thread's traceback instead of stalling it.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def call_sample(name, seed=0):
    args, kwargs = SAMPLES[name](np.random.default_rng(seed))
    return getattr(lumora, name), list(args), dict(kwargs)


def map_arrays(args, kwargs, fn):
    return ([fn(a) if isinstance(a, np.ndarray) else a for a in args],
            {k: fn(v) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()})


def outcome(fn, args, kwargs):
    try:
        return ("result", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the sweep compares ordinary exceptions too
        return ("error", type(e), str(e))


def same(a, b):
    """Exact equality of results, NaN equal to NaN, through lists, tuples, dicts and arrays."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


# --- memory layouts ------------------------------------------------------------------------------

def reversed_view(a):
    flip = (slice(None, None, -1),) * a.ndim
    return a[flip].copy()[flip]


def strided_view(a):
    big = np.zeros(tuple(2 * s for s in a.shape), dtype=a.dtype)
    pick = (slice(None, None, 2),) * a.ndim
    big[pick] = a
    return big[pick]


def unaligned_view(a):
    rec = np.zeros(a.shape, dtype=[("pad", "i1"), ("x", a.dtype)])
    rec["x"] = a
    view = rec["x"]
    assert a.size == 0 or not view.flags.aligned or a.dtype.itemsize == 1
    return view


def read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


LAYOUTS = {"reversed": reversed_view, "strided": strided_view, "unaligned": unaligned_view,
           "read_only": read_only}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", SWEPT)
def test_memory_layout_does_not_change_the_result(name, layout):
    fn, args, kwargs = call_sample(name)
    expected = outcome(fn, args, kwargs)
    got = outcome(fn, *map_arrays(args, kwargs, LAYOUTS[layout]))
    assert same(got, expected), f"{name}: {layout} arrays gave {got!r}, contiguous {expected!r}"


# --- degenerate contents -------------------------------------------------------------------------

def first_rows(count):
    return lambda a: a[:count].copy()


def all_nan(a):
    return np.full_like(a, np.nan) if a.dtype.kind == "f" else a


def infinities(a):
    if a.dtype.kind != "f":
        return a
    out = np.full_like(a, np.inf)
    out.flat[1::2] = -np.inf
    return out


CONTENTS = {"empty": first_rows(0), "one_row": first_rows(1), "all_nan": all_nan,
            "infinite": infinities}


def acceptable(name, result):
    if result[0] == "result":
        return True
    kind = result[1]
    return not issubclass(kind, SystemError)


@pytest.mark.parametrize("content", CONTENTS)
@pytest.mark.parametrize("name", SWEPT)
def test_degenerate_contents_give_a_result_or_an_ordinary_exception(name, content):
    fn, args, kwargs = call_sample(name)
    args, kwargs = map_arrays(args, kwargs, CONTENTS[content])
    try:
        result = outcome(fn, args, kwargs)
    except lumora.InternalFault as fault:  # a BaseException: outcome() does not catch it
        pytest.fail(f"{name} with {content} arrays raised an internal fault: {fault}")
    assert acceptable(name, result), f"{name} with {content} arrays: {result!r}"


# --- inputs and reference counts ----------------------------------------------------------------

@pytest.mark.parametrize("name", SWEPT)
def test_inputs_are_unchanged_and_reference_counts_stable(name):
    fn, args, kwargs = call_sample(name)
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    # Arrays and containers are the sample's own objects (small ints and strs are shared).
    objects = [o for o in args + list(kwargs.values()) if isinstance(o, (np.ndarray, list, tuple))]
    outcome(fn, args, kwargs)  # the first call may create caches (the thread pool, say)
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        outcome(fn, args, kwargs)
    assert [sys.getrefcount(o) for o in objects] == counts
    for old, new in zip(before, args):
        if isinstance(old, np.ndarray):
            np.testing.assert_array_equal(old, new)
