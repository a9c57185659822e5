"""Sphinx extension: writes one page per reference family from docs/reference, with signatures
rendered from the built module's records, and the performance table, before the build reads its
sources. The pages go to docs/_generated/ (not committed)."""
import pathlib
import re
import sys

from numpydoc.docscrape_sphinx import SphinxDocString

DOCS = pathlib.Path(__file__).resolve().parents[1]
GENERATED = DOCS / "_generated"

# Spans reStructuredText shows literally: ``code``, `role-less text` and :role:`target`.
_LITERAL = re.compile(r"(:?[\w:]*:?``.+?``|:?[\w:]*:?`[^`]+`)")


def escape(line):
    """Escape what reStructuredText would read as markup in plain prose (powers written a**b,
    absolute values |x|, words ending in an underscore), leaving literal spans alone."""
    parts = _LITERAL.split(line)
    for i in range(0, len(parts), 2):
        text = parts[i].replace("\\", "\\\\").replace("*", "\\*").replace("|", "\\|")
        parts[i] = re.sub(r"(\w)_(?=\W|$)", r"\1\\_", text)
    return "".join(parts)


def _escaped(lines):
    return [escape(line) for line in lines]


def rst_body(text):
    """The entry rendered by numpydoc as reStructuredText, its prose escaped."""
    doc = SphinxDocString(text, config={})
    for section in ("Summary", "Extended Summary", "Notes"):
        doc[section] = _escaped(doc[section])
    for section in ("Parameters", "Returns", "Raises", "Yields"):
        doc[section] = [p._replace(desc=_escaped(p.desc)) for p in doc[section]]
    doc["See Also"] = [(names, _escaped(desc)) for names, desc in doc["See Also"]]
    return str(doc)


def indent(text, by):
    pad = " " * by
    return "\n".join(pad + line if line.strip() else "" for line in text.splitlines())


def family_page(name, module, signatures, classes):
    """The reStructuredText of one family page."""
    from reference import render_signature

    title = module.TITLE
    lines = [f".. _family-{name}:", "", title, "=" * len(title), "",
             ".. py:currentmodule:: lumora", "", escape(module.INTRO.strip()).replace("\n", " "),
             ""]
    members = {}
    for key, text in module.ENTRIES.items():
        owner, _, member = key.partition(".")
        if member:
            members.setdefault(owner, []).append((member, text))
    for key, text in module.ENTRIES.items():
        if "." in key:
            continue
        if key in signatures:
            signature = render_signature(key, signatures[key], text)
            lines += [f".. py:function:: {signature}", "", indent(rst_body(text), 3), ""]
            continue
        constructor, methods, properties = classes[key]
        lines += [f".. py:class:: {render_signature(key, constructor, text)}", "",
                  indent(rst_body(text), 3), ""]
        method_params = {m: params for m, params, _ in methods}
        property_types = dict(properties)
        for member, member_text in members.get(key, []):
            if member in method_params:
                signature = render_signature(member, method_params[member], member_text)
                lines += [f"   .. py:method:: {signature}", ""]
            else:
                lines += [f"   .. py:property:: {member}",
                          f"      :type: {property_types[member]}", ""]
            lines += [indent(rst_body(member_text), 6), ""]
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def generate(app):
    sys.path.insert(0, str(DOCS))
    import lumora
    import reference

    signatures = {name: params for name, params, _ in lumora._signatures()}
    classes = {row[0]: row[1:] for row in lumora._classes()}
    toc = ["API reference", "=============", "",
           "One page per family of functions. Signatures show the defaults each function applies;",
           "the module's own text signatures show them as ``...``.", "",
           ".. toctree::", "   :maxdepth: 1", ""]
    for name, module in reference.families().items():
        write_if_changed(GENERATED / "api" / f"{name}.rst",
                         family_page(name, module, signatures, classes))
        toc.append(f"   api/{name}")
    write_if_changed(GENERATED / "reference.rst", "\n".join(toc) + "\n")

    import performance

    write_if_changed(GENERATED / "performance_table.inc", performance.table())


def setup(app):
    app.connect("builder-inited", generate)
    return {"parallel_read_safe": True, "version": "1"}
