from qelto_tools.cli import main

# Guarded: the worker processes of a local Dask cluster import the main module again.
if __name__ == "__main__":
    raise SystemExit(main())
