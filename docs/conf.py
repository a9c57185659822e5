"""Sphinx configuration of lumora's documentation.

Build (offline, warnings as errors) with the built module importable:

    python -m sphinx -W --keep-going -b html docs build/docs

The family pages are written from docs/reference by the local extension _ext/lumora_reference.py,
with signatures from the module's records; the gallery scripts in docs/gallery run at build time
(sphinx-gallery) and their figures are made then, never committed.
"""
import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))
sys.path.insert(0, str(DOCS))

project = "lumora"
author = "lumora developers"
copyright = "lumora developers"
release = "0.1.0"

extensions = [
    "sphinx.ext.mathjax",
    "sphinx_gallery.gen_gallery",
    "lumora_reference",
]

exclude_patterns = ["_build", "reference", "gallery", "_ext", "**/*.py"]
html_theme = "furo"
html_title = "lumora"
html_static_path = []
# No network: nothing is fetched at build time (no intersphinx inventories).
intersphinx_mapping = {}
suppress_warnings = []

sphinx_gallery_conf = {
    "examples_dirs": str(DOCS / "gallery"),
    "gallery_dirs": str(DOCS / "_generated" / "gallery"),
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "min_reported_time": 10**6,
    "show_memory": False,
    "abort_on_example_error": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "plot_gallery": "True",
    "write_computation_times": False,
}
