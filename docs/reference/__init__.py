"""The English reference of lumora: one module per family, each with TITLE, INTRO and ENTRIES.

ENTRIES maps a public name (or "PriceTree.<member>") to a numpydoc docstring. This package is
plain Python and imports neither lumora nor numpydoc at import time, so the stub generator, the
tests and the documentation site read the same text without a built module. Signatures are not
written here: they are rendered from the module's records (`lumora._signatures()`) with the
defaults the entries document (`render_signature`).
"""
import importlib
import importlib.util
import re

# Families in the order the site lists them; the module of each is docs/reference/<name>.py.
FAMILIES = ("frame", "series", "tradeflow", "entropy", "dynamics", "matrix", "tables", "tree",
            "text", "runner")

_DEFAULT = re.compile(r"(?:^|,\s*)default[:\s]\s*(?P<value>.+?)\s*$")


def families():
    """{family name: module} for every family module present, in FAMILIES order."""
    found = {}
    for name in FAMILIES:
        qualified = f"{__name__}.{name}"
        if importlib.util.find_spec(qualified) is not None:
            found[name] = importlib.import_module(qualified)
    return found


def entries():
    """{public name: (family name, entry text)} over every family module present."""
    collected = {}
    for family, module in families().items():
        for name, text in module.ENTRIES.items():
            if name in collected:
                raise ValueError(f"{name} has entries in {collected[name][0]} and {family}")
            collected[name] = (family, text)
    return collected


def parse(text):
    """The numpydoc reading of an entry (numpydoc.docscrape.NumpyDocString)."""
    from numpydoc.docscrape import NumpyDocString

    return NumpyDocString(text)


def documented_parameters(text):
    """[(name, type text), ...] of an entry's Parameters section, a "a, b : float" line split."""
    params = []
    for param in parse(text)["Parameters"]:
        for name in param.name.split(","):
            params.append((name.strip(), param.type))
    return params


def default_of(type_text):
    """The default a parameter's type text states ("int, default 1" -> "1"), or None."""
    match = _DEFAULT.search(type_text)
    return match.group("value") if match else None


def render_signature(name, record_params, text):
    """"name(a, b, c=1)": the record's parameters, optional ones with the default the entry states
    (`...` where it states none). `record_params` is [(name, type text, required), ...]."""
    stated = dict(documented_parameters(text)) if text is not None else {}
    parts = []
    for param, _, required in record_params:
        if required:
            parts.append(param)
        else:
            default = default_of(stated.get(param, "")) or "..."
            parts.append(f"{param}={default}")
    return f"{name}({', '.join(parts)})"
