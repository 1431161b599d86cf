"""Sphinx configuration of the qor_srm site: the user guide, the gallery (the examples/plot_*.py
scripts, run at build time) and the API reference from the docstrings."""

import os
from pathlib import Path

import matplotlib

import qor_srm

matplotlib.use("Agg")
# The napari plugin's module imports Qt, which needs no display to be documented.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

ROOT = Path(__file__).resolve().parents[1]

project = "qor_srm"
author = "the qor_srm developers"
copyright = "the qor_srm developers"
release = version = qor_srm.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinx_copybutton",
    "sphinxarg.ext",
]
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip"]
html_theme = "pydata_sphinx_theme"
html_title = f"qor_srm {version}"
html_theme_options = {
    "navbar_end": ["navbar-icon-links"],
    "secondary_sidebar_items": ["page-toc"],
    "show_prev_next": False,
}
html_static_path = ["_static"]
html_css_files = ["code.css"]

# The site is built without a network: no inventories are fetched, and links to other
# projects' pages are plain URLs.
intersphinx_mapping = {}
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autodoc_default_options = {"members": True}
# The compiled classes carry their constructor's signature in the docstring of __init__.
autoclass_content = "both"

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    # Only the plot_ scripts are gallery items; the others in examples/ are commands.
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"^(?!plot_).*\.py$",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "show_memory": False,
    "min_reported_time": 10,
    "write_computation_times": False,
}
