"""The formats the command reads, told by their suffixes, and the names of their outputs."""

from pathlib import Path

# Suffixes are matched on the lower-cased name; the longest match names the format.
FORMATS = {
    ".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".tif": "TIFF", ".tiff": "TIFF",
    ".nii": "NIfTI", ".nii.gz": "NIfTI", ".npy": "NumPy", ".zarr": "Zarr",
}
NOT_READ = "not a PNG, JPEG, TIFF, NIfTI (.nii, .nii.gz) or .npy file, nor a .zarr folder"
KINDS = ("labels", "means")


def file_format(path: Path) -> str | None:
    name = path.name.lower()
    matches = [suffix for suffix in FORMATS if name.endswith(suffix)]
    return FORMATS[max(matches, key=len)] if matches else None


def is_ome(path: Path) -> bool:
    return path.name.lower().endswith((".ome.tif", ".ome.tiff"))


def output_suffix(source: Path) -> str:
    """PNG and JPEG cannot hold 32-bit labels, so images come out as TIFF; NIfTI and NumPy keep
    their own format (and a .nii stays uncompressed, a .nii.gz compressed), and OME-TIFF
    stays OME-TIFF."""
    kind = file_format(source)
    if kind == "TIFF" and is_ome(source):
        return ".ome.tif"
    if kind in ("PNG", "JPEG", "TIFF"):
        return ".tif"
    if kind == "Zarr":
        return ".zarr"
    return ".nii.gz" if source.name.lower().endswith(".nii.gz") else source.suffix


def stem(source: Path) -> str:
    name = source.name
    if name.lower().endswith(".nii.gz"):
        return name[: -len(".nii.gz")]
    return source.stem[: -len(".ome")] if is_ome(source) else source.stem
