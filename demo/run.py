"""End-to-end demonstration of the native core.

Runs every demo_*.py beside this file in name order, each printing its own section, and ends with
the main section, pipeline.py: the whole search on a synthetic run whose truth is known.
"""
import pathlib
import runpy

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis


def module_tree(mod, indent=""):
    """One line per submodule with what it offers (not yet built: empty)."""
    for name in getattr(mod, "__all__", []):
        value = getattr(mod, name)
        if isinstance(value, type(mod)):
            entries = [e for e in getattr(value, "__all__", []) if not isinstance(getattr(value, e), type(mod))]
            print(f"{indent}{name}: {', '.join(entries) or '-'}")
            module_tree(value, indent + "    ")


def main():
    print(f"quorvane.native._lib {analysis.__version__}")
    module_tree(analysis, "  ")
    print(f"ostrel.native._lib {rawdata.__version__}")
    module_tree(rawdata, "  ")
    here = pathlib.Path(__file__).parent
    for script in sorted(here.glob("demo_*.py")):
        print(f"\n== {script.stem}")
        runpy.run_path(str(script), run_name="__main__")
    print("\n== pipeline: the whole search on a synthetic ion-mobility DIA run")
    runpy.run_path(str(here / "pipeline.py"), run_name="__main__")


if __name__ == "__main__":
    main()
