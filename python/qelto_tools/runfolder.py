"""The output folder of a batch: one run at a time, and every file of a run listed.

A run holds a lock on ``.qelto-lock`` in the folder (released by the system however the process
ends), so a second run into the same folder is refused and told which run holds it. A run lists its
files in ``.qelto-run`` before each appears. A folder whose list names files that are still there
holds an earlier run's outputs: a new run refuses it unless told to overwrite, and then removes
those files, and only those, first.
"""
from __future__ import annotations

import contextlib
import datetime
import errno
import fcntl
import glob
import os
import socket
import sys
from pathlib import Path
from typing import Iterable, List, Optional, Set, TextIO

from qelto_tools.errors import UsageError
from qelto_tools.outputs import WriteError

LOCK = ".qelto-lock"
MANIFEST = ".qelto-run"


def _describe(path: Path, error: OSError) -> str:
    if isinstance(error, FileExistsError) or (path.exists() and not path.is_dir()):
        return f"{path} is a file, not a folder"
    if isinstance(error, NotADirectoryError):
        parent = next((p for p in path.parents if p.exists() and not p.is_dir()), None)
        return f"{path} lies under {parent or 'a file'}, which is a file, not a folder"
    return f"cannot use {path}: {error.strerror or error}"


class RunFolder:
    """The folder of one running batch; use it as a context manager, or call ``close``."""

    def __init__(self, path: Path, command: str, overwrite: bool = False, inputs: Iterable[Path] = ()):
        self.path = Path(path)
        self.inputs = {Path(p).resolve() for p in inputs}
        try:
            self.path.mkdir(parents=True, exist_ok=True)
            if not self.path.is_dir():
                raise FileExistsError(errno.EEXIST, "exists")
            self.lock_file = self._lock(command)
        except OSError as error:
            raise UsageError(f"--out: {_describe(self.path, error)}; choose a folder you can write to") from error
        try:
            self._clear_earlier_run(overwrite)
            self.recorded: Set[str] = set()
            try:
                self.manifest: Optional[TextIO] = open(self.path / MANIFEST, "w", encoding="utf-8")
                self.manifest.write(f"# {command}\n")
                self.manifest.flush()
            except OSError as error:
                raise WriteError(self.path / MANIFEST, error) from error
        except BaseException:
            self._unlock()
            raise

    def _lock(self, command: str) -> TextIO:
        path = self.path / LOCK
        while True:
            file = open(path, "a+", encoding="utf-8")
            try:
                fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                file.seek(0)
                holder = file.read().strip() or "another process"
                file.close()
                raise UsageError(f"--out: {self.path} is in use by another run ({holder}); "
                                 f"wait for it to end, or choose another folder") from None
            # The run before may have removed the file between our open and our lock: then the
            # lock is on a file nobody else sees, so take it again.
            with contextlib.suppress(FileNotFoundError):
                if os.stat(path).st_ino == os.fstat(file.fileno()).st_ino:
                    break
            file.close()
        started = datetime.datetime.now().isoformat(timespec="seconds")
        file.seek(0)
        file.truncate()
        file.write(f"pid {os.getpid()} on {socket.gethostname()}, started {started}: {command}\n")
        file.flush()
        return file

    def _unlock(self) -> None:
        with contextlib.suppress(OSError):
            (self.path / LOCK).unlink()
        self.lock_file.close()

    def _earlier_files(self) -> List[str]:
        try:
            lines = (self.path / MANIFEST).read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []
        return [line for line in lines if line and not line.startswith("#")]

    def _clear_earlier_run(self, overwrite: bool) -> None:
        names = list(dict.fromkeys(self._earlier_files()))
        present = [name for name in names if (self.path / name).exists()]
        if present and not overwrite:
            with contextlib.suppress(OSError):
                command = (self.path / MANIFEST).read_text(encoding="utf-8").split("\n", 1)[0].lstrip("# ")
            raise UsageError(f"--out: {self.path} holds {len(present)} files of an earlier run ({command}); "
                             f"pass --overwrite to replace them, or choose another folder")
        read = [name for name in present if (self.path / name).resolve() in self.inputs]
        if read:
            raise UsageError(f"--out: --overwrite would remove {len(read)} of this run's own input files "
                             f"({read[0]}{', ...' if len(read) > 1 else ''}); choose another folder")
        for name in names:
            # With the name's temporary copies, which a run that was killed may have left.
            for path in [self.path / name, *self.path.glob(f".{glob.escape(name)}.*.part")]:
                try:
                    path.unlink()
                except FileNotFoundError:
                    pass
                except OSError as error:
                    raise UsageError(f"--overwrite: cannot remove {path}: {error.strerror or error}") from None

    def record(self, name: str) -> None:
        """Adds a file to the run's list, before it is written."""
        if name in self.recorded or self.manifest is None:
            return
        try:
            self.manifest.write(name + "\n")
            self.manifest.flush()
        except OSError as error:
            raise WriteError(self.path / MANIFEST, error) from error
        self.recorded.add(name)

    def close(self) -> None:
        if self.manifest is not None:
            with contextlib.suppress(OSError):
                self.manifest.close()
            self.manifest = None
        self._unlock()

    def __enter__(self) -> "RunFolder":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def command_line() -> str:
    """The command as typed, for the lock and the list."""
    program = Path(sys.argv[0]).name if sys.argv and sys.argv[0] else "python"
    return " ".join(["qelto" if program == "__main__.py" else program, *sys.argv[1:]])
