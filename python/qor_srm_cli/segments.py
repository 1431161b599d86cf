"""The segments' polygons (GeoPackage) and their table (CSV or Parquet), each written under a
hidden temporary name and renamed when whole."""

import os
from pathlib import Path

from .geotiff import temporary_name

LAYER = "segments"


class Polygons:
    """A GeoPackage written in parts (the segments of one window after another), renamed
    into place by done(); its table, if any, gathered from the same parts."""

    def __init__(self, polygons: str | None, table: str | None):
        self.path = None if polygons is None else Path(polygons)
        self.table = None if table is None else Path(table)
        self.temporary = None if self.path is None else temporary_name(self.path)
        self.rows = []
        self.written = False

    def add(self, frame) -> None:
        import pyogrio

        if self.path is not None and len(frame):
            # Every layer MultiPolygon, so that the parts of all windows fit one layer.
            pyogrio.write_dataframe(frame, self.temporary, layer=LAYER, driver="GPKG", append=self.written,
                                    promote_to_multi=True)
            self.written = True
        if self.table is not None:
            self.rows.append(frame.drop(columns=frame.geometry.name))

    def done(self, empty) -> None:
        """Renames the GeoPackage into place and writes the table, sorted by label; empty, a
        GeoDataFrame of no rows with the columns, makes the files of a scene with no segment."""
        import pandas as pd

        if self.path is not None:
            if not self.written:
                self._empty(empty)
            os.replace(self.temporary, self.path)
        if self.table is not None:
            rows = pd.DataFrame(empty.drop(columns=empty.geometry.name)).iloc[:0]
            table = pd.concat([rows, *self.rows], ignore_index=True).sort_values("label", ignore_index=True)
            temporary = temporary_name(self.table)
            try:
                if self.table.suffix == ".csv":
                    table.to_csv(temporary, index=False)
                else:
                    table.to_parquet(temporary, index=False)
                os.replace(temporary, self.table)
            finally:
                temporary.unlink(missing_ok=True)

    def _empty(self, empty) -> None:
        import pyogrio

        pyogrio.write_dataframe(empty, self.temporary, layer=LAYER, driver="GPKG", geometry_type="MultiPolygon")
        self.written = True

    def discard(self) -> None:
        if self.temporary is not None:
            self.temporary.unlink(missing_ok=True)
