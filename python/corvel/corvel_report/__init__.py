# The report module is compiled (the extension `_native` beside this file).
# This file only makes it a package under every kind of install, so that
# `python -m corvel.corvel_report` finds its __main__: it loads the extension
# under this package's own name and puts it in this module's place.  Editable
# installs map a compiled __init__ to a plain module without __path__, which
# is why the extension is not the package's __init__ itself.
import importlib.util as _util
import sys as _sys
from importlib.machinery import ExtensionFileLoader as _Loader


def _load(name, search_path):
    native = _util.find_spec(name + "._native")
    if native is None or native.origin is None:
        raise ImportError("the compiled report module is missing", name=name)
    loader = _Loader(name, native.origin)
    spec = _util.spec_from_file_location(name, native.origin, loader=loader,
                                         submodule_search_locations=list(search_path))
    module = _util.module_from_spec(spec)
    _sys.modules[name] = module
    spec.loader.exec_module(module)


_load(__name__, __path__)
