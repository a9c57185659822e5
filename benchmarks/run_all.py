"""Runs every bench_*.py in this folder (or those named on the command line) and prints each
script's table: lumora's median time, the peer's, and peer/lumora (above 1: lumora is faster)."""
import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv):
    names = argv or sorted(p.stem for p in HERE.glob("bench_*.py"))
    for name in names:
        name = name[:-3] if name.endswith(".py") else name
        print(f"\n== {name} ==", flush=True)
        runpy.run_path(str(HERE / f"{name}.py"), run_name="__main__")


if __name__ == "__main__":
    main(sys.argv[1:])
