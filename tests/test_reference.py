"""The English reference (docs/reference): an entry for every public name and PriceTree member,
parameters that match the module's records, examples that run, and the stub docstrings that carry
the entries to editors."""
import ast
import doctest
import inspect
import pathlib
import sys
import warnings

import pytest

import lumora

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "docs"))
import reference  # noqa: E402

ENTRIES = reference.entries()
SIGNATURES = {name: params for name, params, _ in lumora._signatures()}
[(_, _, TREE_METHODS, TREE_PROPERTIES)] = lumora._classes()
MEMBERS = {f"PriceTree.{name}": params for name, params, _ in TREE_METHODS}
PROPERTIES = {f"PriceTree.{name}" for name, _ in TREE_PROPERTIES}
# Every name a user can reach, with its record's parameters (None: a property or the class).
PUBLIC = {**{name: SIGNATURES.get(name) for name in lumora.__all__}, **MEMBERS,
          **{name: None for name in PROPERTIES}}
SECTIONS = ("Summary", "Parameters", "Returns", "Raises", "Notes", "See Also", "Examples")


def test_every_public_name_and_member_has_an_entry_and_nothing_else_does():
    missing = sorted(set(PUBLIC) - set(ENTRIES))
    unknown = sorted(set(ENTRIES) - set(PUBLIC))
    assert not missing, f"no reference entry for {missing}"
    assert not unknown, f"reference entries for names the module does not have: {unknown}"


def test_every_family_module_has_a_title_and_an_intro():
    for name, module in reference.families().items():
        assert module.TITLE.strip() and module.INTRO.strip(), name


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_entry_is_well_formed_numpydoc(name):
    """numpydoc reads it without a warning; a summary line, and an example for everything."""
    text = ENTRIES[name][1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        parsed = reference.parse(text)
    assert parsed["Summary"] and text.startswith(parsed["Summary"][0]), name
    assert parsed["Examples"], f"{name} has no example"
    if name not in PROPERTIES:
        assert parsed["Returns"] or parsed["Yields"] or name == "PriceTree", name


@pytest.mark.parametrize("name", sorted(n for n in ENTRIES if PUBLIC.get(n) is not None))
def test_documented_parameters_are_the_record_parameters_in_order(name):
    """Every parameter of the record is documented, in order, under its own name; an optional one
    states its default and a required one states none. Names starting with "_" may stay
    undocumented."""
    record = PUBLIC[name]
    documented = reference.documented_parameters(ENTRIES[name][1])
    assert [p for p, _ in documented] == [p for p, _, _ in record
                                          if not p.startswith("_") or p in dict(documented)]
    required = {p: r for p, _, r in record}
    for param, type_text in documented:
        stated = reference.default_of(type_text)
        if required[param]:
            assert stated is None, f"{name}({param}) is required but its entry states a default"
        else:
            assert stated is not None, f"{name}({param}) is optional: state 'default X'"


@pytest.mark.parametrize("name", sorted(n for n in ENTRIES if n not in PUBLIC or PUBLIC[n] is None))
def test_properties_and_the_class_document_no_parameters(name):
    assert reference.documented_parameters(ENTRIES[name][1]) == []


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_examples_run_in_a_fresh_directory(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(ENTRIES[name][1], {}, name, f"<{name}>", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)
    assert result.attempted > 0


def test_quick_start_page_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = doctest.testfile(str(ROOT / "docs" / "quickstart.rst"), module_relative=False,
                              optionflags=doctest.ELLIPSIS, verbose=False)
    assert result.failed == 0 and result.attempted > 0


def test_rendered_signature_shows_the_real_defaults():
    for name, expected in [
        ("fast_correlation_matrix",
         'fast_correlation_matrix(data, method="pearson", min_periods=1, max_workers=10)'),
        ("rank_axis1", 'rank_axis1(data, method="average", ascending=True, na_option="keep")'),
        ("query_backup_fast",
         "query_backup_fast(backup_file, num_threads=None, dates=None, codes=None)"),
    ]:
        text = ENTRIES[name][1] if name in ENTRIES else None
        assert reference.render_signature(name, SIGNATURES[name], text) == expected


def test_runtime_docstrings_keep_their_text_signatures():
    """The reference does not reach the module: `__doc__` still starts with the text signature
    whose defaults read `...`."""
    for name in lumora.__all__:
        if name in SIGNATURES:
            doc = getattr(lumora, name).__doc__
            params = ", ".join(p if required else f"{p}=..."
                               for p, _, required in SIGNATURES[name])
            assert doc.startswith(f"{name}({params})\n--\n\n"), name


# --- the stub: its docstrings are the entries --------------------------------------------------

STUB = ast.parse((ROOT / "stubs" / "lumora-stubs" / "__init__.pyi").read_text(encoding="utf-8"))


def stub_docstrings():
    found = {}
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef) and node.name == "PriceTree":
            found[node.name] = ast.get_docstring(node)
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name != "__init__":
                    found[f"PriceTree.{member.name}"] = ast.get_docstring(member)
    return found


def test_stub_docstrings_are_the_entries():
    docstrings = stub_docstrings()
    for name, (_, text) in ENTRIES.items():
        assert docstrings.get(name) == inspect.cleandoc(text), f"stub docstring of {name}"
    # an editor hover on fast_correlation_matrix shows the English summary and the real defaults
    hover = docstrings["fast_correlation_matrix"]
    assert hover.startswith("Pearson correlation matrix")
    assert "min_periods : int, default 1" in hover and "max_workers : int, default 10" in hover
