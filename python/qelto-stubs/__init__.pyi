import numpy as np
import numpy.typing as npt

def vizualizace_krivky_vrstevnice(image: npt.ArrayLike, /) -> npt.NDArray[np.float64]: ...
