"""The voxel size that ImageJ hyperstacks and OME-TIFF files record: read as the spacing of
the axes segmented, and written into their outputs in the same form, so that Fiji and
OME readers show the labels at the size of the image."""

import dataclasses
import math
import xml.etree.ElementTree as ElementTree

import tifffile

# What an OME file names its voxel size by, per axis letter.
OME_SIZES = {"X": "PhysicalSizeX", "Y": "PhysicalSizeY", "Z": "PhysicalSizeZ"}


@dataclasses.dataclass(frozen=True)
class Calibration:
    """The size of a voxel along X, Y and Z (those the file records) in the file's form:
    "imagej" (one unit for all axes) or "ome" (a unit per axis)."""

    form: str
    sizes: dict  # axis letter -> size of a voxel along it
    units: dict  # axis letter -> unit, where the file names one

    def spacing(self, axes: str) -> tuple[float, ...] | None:
        """The spacing of the spatial axes among `axes` (Z, Y, X, in their order): the sizes
        recorded, 1 along an axis with none; None where the file records none."""
        if not self.sizes:
            return None
        return tuple(self.sizes.get(letter, 1.0) for letter in axes if letter in "ZYX")

    def tiff_options(self, shape: tuple, axes: str) -> dict:
        """The keyword arguments of tifffile.imwrite that write an array of this shape and
        these axes (a last S: colour) in the file's form, with its calibration."""
        if self.form == "ome":
            recorded = {}
            for letter, size in self.sizes.items():
                if letter in axes:
                    recorded[OME_SIZES[letter]] = size
                    if letter in self.units:
                        recorded[f"{OME_SIZES[letter]}Unit"] = self.units[letter]
            return {"ome": True, "metadata": {"axes": axes, **recorded}}
        # tifffile writes ImageJ files of 8- and 16-bit and float32 pixels only, and the
        # labels are int32: the ImageJ header is written as the description of a plain TIFF,
        # which Fiji and tifffile read as they read a hyperstack.
        extra = {"spacing": self.sizes["Z"]} if "Z" in self.sizes and "Z" in axes else {}
        if "X" in self.units:
            extra["unit"] = self.units["X"]
        options = {"metadata": None, "description": tifffile.imagej_description(
            shape, axes=axes, rgb=axes.endswith("S"), **extra)}
        if "X" in self.sizes or "Y" in self.sizes:
            options["resolution"] = (1 / self.sizes.get("X", 1.0), 1 / self.sizes.get("Y", 1.0))
        return options


def read_calibration(tiff) -> Calibration | None:
    """The calibration an open tifffile.TiffFile records, or None for other TIFF files."""
    if tiff.is_ome:
        return _ome(tiff.ome_metadata)
    if tiff.is_imagej:
        return _imagej(tiff.imagej_metadata or {}, tiff.pages.first)
    return None


def _ome(xml: str) -> Calibration:
    sizes, units = {}, {}
    pixels = next((e for e in ElementTree.fromstring(xml).iter() if e.tag.rsplit("}", 1)[-1] == "Pixels"), None)
    if pixels is not None:
        for letter, name in OME_SIZES.items():
            size = _positive(pixels.get(name))
            if size is not None:
                sizes[letter] = size
                if pixels.get(f"{name}Unit"):
                    units[letter] = pixels.get(f"{name}Unit")
    return Calibration("ome", sizes, units)


def _imagej(metadata: dict, page) -> Calibration:
    sizes = {}
    for letter, tag in (("X", "XResolution"), ("Y", "YResolution")):
        resolution = page.tags.get(tag)
        if resolution is not None:
            numerator, denominator = resolution.value
            size = _positive(denominator / numerator if numerator else None)
            if size is not None:
                sizes[letter] = size
    spacing = _positive(metadata.get("spacing"))
    if spacing is not None:
        sizes["Z"] = spacing
    unit = metadata.get("unit")
    units = {letter: unit for letter in "XYZ"} if isinstance(unit, str) and unit else {}
    return Calibration("imagej", sizes, units)


def _positive(value) -> float | None:
    try:
        size = float(value)
    except (TypeError, ValueError):
        return None
    return size if math.isfinite(size) and size > 0 else None
