"""threadpoolctl's ``threadpool_limits`` and ``threadpool_info`` see qelto's thread cap.

Importing ``qelto_tools`` registers the controller below; a limit then holds for every thread of
the process (the cap is process-wide), and leaving the ``with`` block sets back the cap it found.
"""
from typing import Optional

import qelto

try:
    import threadpoolctl
except ImportError:  # the module works without it; only the limits need it
    threadpoolctl = None

_registered = False


def register_controller() -> None:
    """Registers qelto's controller with threadpoolctl once; nothing when threadpoolctl is missing."""
    global _registered
    if threadpoolctl is None or _registered or not hasattr(threadpoolctl, "register"):
        return

    class QeltoController(threadpoolctl.LibController):
        user_api = "qelto"
        internal_api = "qelto"
        # The extension module's file, e.g. qelto.cpython-311-x86_64-linux-gnu.so.
        filename_prefixes = ("qelto.",)

        def get_num_threads(self) -> int:
            return qelto.get_num_threads()

        def set_num_threads(self, num_threads: int) -> None:
            qelto.set_num_threads(num_threads)

        def get_version(self) -> Optional[str]:
            return qelto.__version__

    threadpoolctl.register(QeltoController)
    _registered = True
