"""Map pictures of records with their hits: circular for circular records,
linear otherwise, drawn with dna_features_viewer on a matplotlib figure of
a fixed size (no pyplot, so nothing opens a window or changes a notebook's
backend)."""

from __future__ import annotations

import os
import re
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, Iterable, Iterator, List, Optional, Sequence, Union

from ._model import Hit
from ._read import PathLike, record_label
from ._search import RecordLike, as_records
from ._write import Outputs, hits_by_record, is_circular

if TYPE_CHECKING:
    from Bio.SeqRecord import SeqRecord
    from matplotlib.figure import Figure

# Inches at MAP_DPI dots per inch: circular maps are square, linear maps wide.
MAP_DPI = 100
CIRCULAR_SIZE = (8.0, 8.0)
LINEAR_SIZE = (12.0, 4.0)
MAP_FORMATS = ("png", "svg")

_COLOURS = {
    "promoter": "#6ab04c",
    "CDS": "#f6e58d",
    "gene": "#f9ca24",
    "rep_origin": "#c7ecee",
    "terminator": "#eb4d4b",
    "primer_bind": "#7ed6df",
    "enhancer": "#badc58",
    "LTR": "#dff9fb",
}
_OTHER_COLOUR = "#e0d4f7"


def plot_map(
    record: SeqRecord, hits: Sequence[Hit], *, circular: Optional[bool] = None, title: Optional[str] = None
) -> Figure:
    """A figure of the record with the given hits (those of this record):
    each drawn as an arrow on its strand, coloured by type and labelled with
    its name. A hit across the origin of a circular record is one arc over
    the top of the circle."""
    from dna_features_viewer import CircularGraphicRecord, GraphicFeature, GraphicRecord
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    length = len(record)
    shapes = [
        GraphicFeature(
            start=hit.start - 1,
            end=hit.end + (length if hit.wraps_origin else 0),
            strand=1 if hit.strand == "+" else -1,
            color=_COLOURS.get(hit.feature.type, _OTHER_COLOUR),
            label=hit.feature.name,
        )
        for hit in hits
    ]
    round_map = is_circular(record, circular)
    figure = Figure(figsize=CIRCULAR_SIZE if round_map else LINEAR_SIZE, dpi=MAP_DPI)
    FigureCanvasAgg(figure)  # the drawing measures its labels
    axes = figure.add_subplot()
    if round_map:
        # Wider spacing than the default keeps the labels of neighbouring
        # features from overlapping around the circle.
        drawing = CircularGraphicRecord(sequence_length=length, features=shapes, labels_spacing=40)
    else:
        drawing = GraphicRecord(sequence_length=length, features=shapes)
    drawing.plot(ax=axes, with_ruler=not round_map, annotate_inline=True)
    axes.set_title(title or map_title(record, 0, round_map))
    figure.set_size_inches(*(CIRCULAR_SIZE if round_map else LINEAR_SIZE))
    return figure


def map_title(record: SeqRecord, index: int, circular: bool) -> str:
    topology = "circular" if circular else "linear"
    return f"{record_label(record, index)} ({len(record):,} bp, {topology})"


def draw_map(
    record: SeqRecord,
    hits: Sequence[Hit],
    target: Union[PathLike, BinaryIO],
    *,
    circular: Optional[bool] = None,
    format: Optional[str] = None,
    title: Optional[str] = None,
) -> None:
    """Save the map of `plot_map` as PNG or SVG (by default the file name's
    suffix decides; PNG if it says nothing)."""
    from matplotlib import rc_context

    if format is None:
        suffix = Path(target).suffix.lower().lstrip(".") if isinstance(target, (str, os.PathLike)) else ""
        format = suffix if suffix in MAP_FORMATS else "png"
    if format not in MAP_FORMATS:
        raise ValueError(f"map format {format!r} is not one of {', '.join(MAP_FORMATS)}")
    figure = plot_map(record, hits, circular=circular, title=title)
    # No date in the file, and fixed SVG ids: the same input draws the same bytes.
    metadata = {"Date": None} if format == "svg" else {}
    with rc_context({"svg.hashsalt": "tessaly-annotate"}), _binary_target(target) as handle:
        figure.savefig(handle, format=format, dpi=MAP_DPI, metadata=metadata)


@contextmanager
def _binary_target(target: Union[PathLike, BinaryIO]) -> Iterator[BinaryIO]:
    if isinstance(target, (str, os.PathLike)):
        with Outputs() as outputs, outputs.binary(target) as handle:
            yield handle
    else:
        yield target


def map_file_names(records: Sequence[SeqRecord], format: str = "png") -> List[str]:
    """One file name per record, from its name: letters other than
    letters, digits, '.', '_' and '-' become '_', and a repeated name gets
    a number."""
    names: List[str] = []
    taken: set[str] = set()
    for index, record in enumerate(records):
        stem = re.sub(r"[^\w.-]", "_", record_label(record, index)).lstrip(".") or f"record_{index + 1}"
        name, number = f"{stem}.{format}", 1
        while name in taken:
            number += 1
            name = f"{stem}_{number}.{format}"
        taken.add(name)
        names.append(name)
    return names


def draw_maps(
    records: Union[RecordLike, Iterable[RecordLike]],
    hits: Iterable[Hit],
    directory: PathLike,
    *,
    circular: Optional[bool] = None,
    format: str = "png",
    outputs: Optional[Outputs] = None,
) -> List[Path]:
    """A map per record in `directory` (made if missing), named by
    `map_file_names`; returns the paths. Each file is written atomically,
    or, given `outputs`, staged there with the caller's other files."""
    record_list = as_records(records)
    folder = Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / name for name in map_file_names(record_list, format)]
    grouped = hits_by_record(record_list, hits)
    for index, (record, found, path) in enumerate(zip(record_list, grouped, paths)):
        title = map_title(record, index, is_circular(record, circular))
        if outputs is None:
            draw_map(record, found, path, circular=circular, format=format, title=title)
        else:
            with outputs.binary(path) as handle:
                draw_map(record, found, handle, circular=circular, format=format, title=title)
    return paths
