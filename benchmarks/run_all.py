"""Runs every bench_*.py in this folder (or those named on the command line) and prints each
script's table: lumora's median time, the peer's, and peer/lumora (above 1: lumora is faster)."""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv):
    names = argv or sorted(p.stem for p in HERE.glob("bench_*.py"))
    for name in names:
        name = name[:-3] if name.endswith(".py") else name
        print(f"\n== {name} ==", flush=True)
        importlib.import_module(name).main()


if __name__ == "__main__":
    main(sys.argv[1:])
