"""The napari plugin of qelto: the "Ring" dock widget and the moving-ring sample (napari.yaml)."""
