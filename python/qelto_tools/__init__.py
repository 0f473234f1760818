"""Tools on top of the qelto module: the `qelto` command and its Python API."""

__all__ = ["demo"]
