"""The `>>>` examples in the docstrings are documentation a user copies: every one of them runs as
a doctest here, each docstring in a fresh, empty working directory (so an example that reads a
file must create it first) and with nothing imported for it beforehand."""

import doctest

import pytest

import lumora

FLAGS = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS


def documented():
    objects = [(name, getattr(lumora, name)) for name in lumora.__all__]
    objects += [
        (f"PriceTree.{name}", member)
        for name, member in vars(lumora.PriceTree).items()
        if not name.startswith("_")
    ]
    return [(name, obj.__doc__) for name, obj in objects if ">>>" in (obj.__doc__ or "")]


DOCUMENTED = documented()


def test_examples_are_found():
    # A change to how the docstrings are reached must not turn the test below into no test.
    names = {name for name, _ in DOCUMENTED}
    assert {"dataframe_corrwith", "query_backup_fast"} <= names


@pytest.mark.parametrize("name, doc", DOCUMENTED, ids=[name for name, _ in DOCUMENTED])
def test_docstring_examples_run(name, doc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    report = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)
