"""The type stubs: generated from the module's records, accepted by mypy's stubtest and by a strict
mypy run over the tour, in agreement with the signatures inspect reports, and true to the values
the functions really take and return."""
import ast
import importlib.util
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import types
from collections.abc import Sequence

import numpy as np
import pytest

import lumora
from sample_arguments import SAMPLES
from test_backup_file import N as BACKUP_FACTORS
from test_backup_file import ROWS as BACKUP_ROWS
from test_backup_file import legacy_batch, prefixed, v2_bytes

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "stubs" / "lumora-stubs" / "__init__.pyi"
REGENERATE = "PYTHONPATH=build/dev python tools/generate_stubs.py"


def load_generator():
    path = ROOT / "tools" / "generate_stubs.py"
    spec = importlib.util.spec_from_file_location("generate_stubs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_stub_is_the_generated_one():
    generated = load_generator().render(lumora)
    assert STUB.read_text(encoding="utf-8") == generated, f"stale stub: run {REGENERATE}"


def test_generator_refuses_a_type_text_it_cannot_import():
    generator = load_generator()
    fake = types.SimpleNamespace(
        __all__=["f"], _signatures=lambda: [("f", [("x", "pd.DataFrame", True)], "None")],
        _classes=lambda: [], InternalFault=lumora.InternalFault)
    with pytest.raises(generator.StubError, match=r"f\(x\).*'pd'"):
        generator.render(fake)


# --- mypy: stubtest against the module, and a strict run over the tour ---------------------------

@pytest.fixture(scope="session")
def mypy_env(tmp_path_factory):
    """Environment and working directory for mypy subprocesses that see the lumora this session
    imports, with its stub: the installed lumora-stubs package next to an installed module, or
    else the committed stub on MYPYPATH."""
    pytest.importorskip("mypy")
    work = tmp_path_factory.mktemp("mypy")
    env = dict(os.environ)
    module_dir = pathlib.Path(lumora.__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(module_dir), env.get("PYTHONPATH")]))
    env["MYPY_CACHE_DIR"] = str(work / "cache")
    env.pop("MYPYPATH", None)
    if not (module_dir / "lumora-stubs" / "__init__.pyi").exists():
        stubs = work / "stubs"
        stubs.mkdir()
        shutil.copy(STUB, stubs / "lumora.pyi")
        env["MYPYPATH"] = str(stubs)
    return env, work


def run_mypy(mypy_env, *args):
    env, work = mypy_env
    return subprocess.run([sys.executable, "-m", *args], cwd=work, env=env,
                          capture_output=True, text=True, timeout=600)


def test_stubtest_finds_no_difference_from_the_module(mypy_env):
    result = run_mypy(mypy_env, "mypy.stubtest", "lumora")
    assert result.returncode == 0, result.stdout + result.stderr


def test_tour_type_checks_strictly(mypy_env):
    result = run_mypy(mypy_env, "mypy", "--strict", str(ROOT / "examples/tour.py"))
    assert result.returncode == 0, result.stdout + result.stderr


# --- the stub's signatures against what inspect reports ------------------------------------------

def stub_module():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def shape_of_stub(node):
    """[(name, has default), ...] of a stub function; every parameter positional-or-keyword."""
    args = node.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), node.name
    first_default = len(args.args) - len(args.defaults)
    assert all(isinstance(d, ast.Constant) and d.value is Ellipsis for d in args.defaults)
    return [(a.arg, i >= first_default) for i, a in enumerate(args.args)]


def shape_of_runtime(fn):
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params), fn
    return [(p.name, p.default is not p.empty) for p in params]


STUB_BODY = stub_module().body
STUB_FUNCTIONS = {n.name: n for n in STUB_BODY if isinstance(n, ast.FunctionDef)}
STUB_CLASSES = {n.name: n for n in STUB_BODY if isinstance(n, ast.ClassDef)}


def test_stub_all_is_the_module_all():
    [assignment] = [n for n in STUB_BODY if isinstance(n, ast.Assign)
                    and [t.id for t in n.targets] == ["__all__"]]
    assert ast.literal_eval(assignment.value) == lumora.__all__
    assert set(STUB_FUNCTIONS) | set(STUB_CLASSES) == set(lumora.__all__) | {"InternalFault"}


@pytest.mark.parametrize("name", [n for n in lumora.__all__ if n in STUB_FUNCTIONS])
def test_function_signature_agrees_with_inspect(name):
    assert shape_of_stub(STUB_FUNCTIONS[name]) == shape_of_runtime(getattr(lumora, name))


def test_price_tree_members_agree_with_the_class():
    stub = STUB_CLASSES["PriceTree"]
    defs = [n for n in stub.body if isinstance(n, ast.FunctionDef)]
    properties = [n.name for n in defs
                  if [ast.unparse(d) for d in n.decorator_list] == ["property"]]
    methods = {n.name: n for n in defs if not n.decorator_list and n.name != "__init__"}

    runtime = vars(lumora.PriceTree)
    assert properties == [k for k, v in runtime.items()
                          if isinstance(v, types.GetSetDescriptorType) and not k.startswith("_")]
    assert sorted(methods) == sorted(k for k, v in runtime.items()
                                     if isinstance(v, types.MethodDescriptorType))
    tree = lumora.PriceTree()
    for name, node in methods.items():  # bound: self is the stub's first parameter
        assert shape_of_stub(node) == [("self", False), *shape_of_runtime(getattr(tree, name))]
    assert shape_of_stub(next(n for n in defs if n.name == "__init__")) == [("self", False)]


# --- type texts against real values --------------------------------------------------------------

def conforms(value, text, promote=False):
    """Whether `value` is of the type a stub type text names. With `promote`, an int passes as a
    float (as a type checker lets it for an argument)."""
    return _conforms(value, ast.parse(text, mode="eval").body, promote)


def _scalar_type(node):
    """np.float64 or np.integer[Any] -> the NumPy scalar type."""
    if isinstance(node, ast.Subscript):
        node = node.value
    assert isinstance(node, ast.Attribute) and ast.unparse(node.value) == "np", ast.unparse(node)
    return getattr(np, node.attr)


def _dtype_conforms(dtype, node):
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return _dtype_conforms(dtype, node.left) or _dtype_conforms(dtype, node.right)
    if isinstance(node, ast.Name) and node.id == "Any":
        return True
    scalar = _scalar_type(node)
    if np.issubdtype(dtype, scalar):
        return True
    # NumPy 1.x has two 64-bit integer types of one layout (C long and long long; int64 + int can
    # give the second): a dtype equal to a named concrete type conforms to it.
    return scalar in (np.int32, np.int64) and dtype == np.dtype(scalar)


def _conforms(value, node, promote):
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return _conforms(value, node.left, promote) or _conforms(value, node.right, promote)
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.Name):
        if node.id == "Any":
            return True
        if node.id == "float" and promote and isinstance(value, int):
            return True
        python_type = {"int": int, "float": float, "bool": bool, "str": str}.get(node.id)
        python_type = python_type or getattr(lumora, node.id)
        return isinstance(value, python_type) and (node.id == "bool" or not isinstance(value, bool))
    assert isinstance(node, ast.Subscript), ast.unparse(node)
    base = ast.unparse(node.value)
    items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
    if base == "NDArray":
        return isinstance(value, np.ndarray) and _dtype_conforms(value.dtype, items[0])
    if base == "Callable":
        return callable(value)
    if base == "tuple":
        return (isinstance(value, tuple) and len(value) == len(items)
                and all(_conforms(v, t, promote) for v, t in zip(value, items)))
    if base == "dict":
        return isinstance(value, dict) and all(
            _conforms(k, items[0], promote) and _conforms(v, items[1], promote)
            for k, v in value.items())
    container = {"list": list, "Sequence": Sequence}[base]
    return (isinstance(value, container) and not isinstance(value, str)
            and all(_conforms(v, items[0], promote) for v in value))


@pytest.mark.parametrize("value, text, expected", [
    (np.zeros(2), "NDArray[np.float64]", True),
    (np.zeros(2, np.int32), "NDArray[np.float64]", False),
    (np.zeros(2, np.int32), "NDArray[np.integer[Any]]", True),
    (np.zeros(2, np.longlong), "NDArray[np.int64]", True),  # int64 + int on NumPy 1.x
    (np.zeros(2, bool), "NDArray[np.number[Any] | np.bool_]", True),
    (np.array(["a"]), "NDArray[np.number[Any] | np.bool_]", False),
    ([1.0, 2.0], "list[float]", True),
    ([1.0, 2], "list[float]", False),
    (True, "int", False),
    ((1, "a"), "tuple[int, str]", True),
    ((1,), "tuple[int, str]", False),
    ({"a": {"b": 1.0}}, "dict[str, dict[str, float]]", True),
    ("ab", "Sequence[str]", False),
    (None, "float | NDArray[np.float64] | None", True),
])
def test_conforms_reads_type_texts(value, text, expected):
    assert conforms(value, text) is expected


@pytest.fixture(scope="module")
def backup_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("backup")
    v2 = folder / "v2.bin"
    v2.write_bytes(v2_bytes(BACKUP_ROWS, BACKUP_FACTORS))
    legacy = folder / "legacy.bin"
    legacy.write_bytes(prefixed(legacy_batch(BACKUP_ROWS[:3])))
    return str(v2), str(legacy)


SIGNATURES = {name: (params, result) for name, params, result in lumora._signatures()}


@pytest.mark.parametrize("name", [n for n in SIGNATURES if n in SAMPLES])
def test_arguments_and_results_have_their_stated_types(name, backup_files):
    params, result_type = SIGNATURES[name]
    fn = getattr(lumora, name)
    args, kwargs = SAMPLES[name](np.random.default_rng(3))
    calls = [(args, kwargs)]
    if name == "query_backup":  # every form of its result: matrix, legacy dict, None
        calls = [((path,), {}) for path in (*backup_files, args[0])]
    elif name.startswith("query_backup"):  # a real file instead of the sample's missing one
        calls = [((backup_files[0], *args[1:]), kwargs)]
    for args, kwargs in calls:
        bound = inspect.signature(fn).bind(*args, **kwargs).arguments
        for param, text, _ in params:
            if param in bound:
                assert conforms(bound[param], text, promote=True), (param, text)
        value = fn(*args, **kwargs)
        assert conforms(value, result_type), (result_type, value)


def test_price_tree_members_have_their_stated_types():
    [(name, constructor, methods, properties)] = lumora._classes()
    assert name == "PriceTree" and constructor == []
    tree = lumora.PriceTree()
    rng = np.random.default_rng(5)
    build = [np.arange(30, dtype=np.int64), np.round(10 + rng.normal(size=30), 1),
             rng.integers(1, 9, size=30).astype(np.float64)]
    for state in ("empty", "built"):
        for method, params, result_type in methods:
            if method == "build_tree":
                assert all(conforms(a, t) for a, (_, t, _) in zip(build, params))
                continue
            assert conforms(getattr(tree, method)(), result_type), (state, method)
        for prop, text in properties:
            assert conforms(getattr(tree, prop), text), (state, prop, text)
        assert conforms(tree.build_tree(*build), dict((m, r) for m, _, r in methods)["build_tree"])
