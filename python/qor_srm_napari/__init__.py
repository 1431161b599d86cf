"""The napari plugin of qor_srm: a widget that segments an image layer into a Labels layer
with qor_srm.segment, and a noisy 3D blob volume to try it on.  napari finds it through the
entry point `napari.manifest` (napari.yaml beside this file)."""
