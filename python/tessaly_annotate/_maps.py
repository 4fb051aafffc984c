"""Map pictures of records with their hits: circular for circular records,
linear otherwise, drawn on a matplotlib figure (no pyplot, so nothing opens
a window or changes a notebook's backend).

The layout is the module's own, in pixels. Hits are arcs (or bars) on two
tracks, the + strand outside (above) and the - strand inside (below), with
position ticks and colours by feature type, named in a legend. Labels are
horizontal and placed in levels: each label goes at the angle (or
position) of its hit, at the first distance from the ring (the axis) where
its box meets no other label, with a leader line to its hit; the picture
grows to hold the outermost level. Whatever the number of features, no
label leaves the picture and no two overlap. A circular map's ring grows
with the labels' total width too, so that a genome's hundred labels take
few levels.
"""

from __future__ import annotations

import math
import os
import re
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from ._model import Hit
from ._read import PathLike, record_label
from ._search import RecordLike, as_records
from ._write import Outputs, hits_by_record, is_circular

if TYPE_CHECKING:
    from Bio.SeqRecord import SeqRecord
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

# Pixels per inch of the pictures; the layout works in pixels.
MAP_DPI = 100
MAP_FORMATS = ("png", "svg")

_COLOURS = {
    "promoter": "#6ab04c",
    "CDS": "#f6e58d",
    "gene": "#f9ca24",
    "rep_origin": "#c7ecee",
    "terminator": "#eb4d4b",
    "primer_bind": "#7ed6df",
    "enhancer": "#badc58",
    "LTR": "#95afc0",
    "rRNA": "#e056fd",
    "tRNA": "#be2edd",
    "misc_feature": "#dcdde1",
}
_OTHER_COLOUR = "#e0d4f7"

LABEL_SIZE = 8.0  # points
TICK_SIZE = 7.0
TITLE_SIZE = 11.0
_PAD = 2.0  # pixels of white around a label
_TRACK = 12.0  # pixels: the width of a strand's track
_MARGIN = 16.0


def _colour(kind: str) -> str:
    return _COLOURS.get(kind, _OTHER_COLOUR)


@contextmanager
def _quiet_dependencies() -> Iterator[None]:
    """The plotting library's own deprecation warnings (pyparsing's, on
    older matplotlib releases) are no concern of the user's."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"'\w+' deprecated - use '\w+'", category=DeprecationWarning)
        yield


@dataclass
class _Box:
    x0: float
    y0: float
    x1: float
    y1: float

    def meets(self, other: _Box) -> bool:
        return self.x0 < other.x1 and other.x0 < self.x1 and self.y0 < other.y1 and other.y0 < self.y1


class _Measure:
    """Text sizes in pixels, as the Agg renderer draws them."""

    def __init__(self) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self._figure = Figure(dpi=MAP_DPI)
        self._renderer = FigureCanvasAgg(self._figure).get_renderer()  # type: ignore[no-untyped-call]
        self._cache: Dict[Tuple[str, float], Tuple[float, float]] = {}

    def __call__(self, text: str, size: float) -> Tuple[float, float]:
        key = (text, size)
        if key not in self._cache:
            artist = self._figure.text(0, 0, text, fontsize=size)
            extent = artist.get_window_extent(self._renderer)
            artist.remove()
            self._cache[key] = (extent.width, extent.height)
        return self._cache[key]


def _free(box: _Box, placed: Sequence[_Box]) -> bool:
    return not any(box.meets(other) for other in placed)


def _nice_step(length: int, most: int) -> int:
    """A round tick interval giving at most `most` ticks over `length`."""
    step = 1
    while True:
        for factor in (1, 2, 5):
            if length / (step * factor) <= most:
                return step * factor
        step *= 10


def _position(value: int, step: int) -> str:
    if step >= 1000 and value:
        return f"{value / 1000:g} kb"
    return f"{value:,}"


def _short_label(hit: Hit) -> str:
    name = " ".join(hit.feature.name.split()) or hit.feature.type
    return name if len(name) <= 40 else name[:39] + "…"


def _hit_spans(hit: Hit) -> List[Tuple[float, float]]:
    """0-based [start, end) of each part of a hit, a part across the origin
    as one span that ends past the record's length."""
    spans = []
    for start, end, _ in hit.exons or ((hit.start, hit.end, hit.strand),):
        spans.append((start - 1.0, end + (hit.record_length if end < start else 0.0)))
    return spans


def _legend_and_title(
    axes: Axes, measure: _Measure, kinds: Sequence[str], left: float, right: float, bottom: float, title: str
) -> Tuple[float, float]:
    """Draw the legend in rows from `bottom` down and the title; returns
    (the lowest y used, the title band's height)."""
    from matplotlib.patches import Rectangle

    x, y = left, bottom
    row_height = 0.0
    entries = [(kind, _colour(kind)) for kind in kinds] + [
        ("outer (upper) track: + strand, inner (lower): - strand", "")
    ]
    for kind, colour in entries:
        width, height = measure(kind, LABEL_SIZE)
        needed = width + (18 if colour else 0) + 14
        if x + needed > right and x > left:
            x, y = left, y - row_height - 6
            row_height = 0.0
        row_height = max(row_height, height)
        if colour:
            axes.add_patch(Rectangle((x, y - height), 12, height, facecolor=colour, edgecolor="#555555", lw=0.5))
            x += 18
        axes.text(x, y - height, kind, fontsize=LABEL_SIZE, ha="left", va="bottom", color="#333333")
        x += width + 14
    title_height = measure(title, TITLE_SIZE)[1] + 12
    return y - row_height, title_height


def _finish(axes: Axes, figure: Figure, content: _Box, measure: _Measure, kinds: Sequence[str], title: str) -> None:
    """The legend below the content, the title above it, and the figure
    sized to hold them all."""
    left, right = content.x0 - _MARGIN, max(content.x1 + _MARGIN, content.x0 + 420)
    lowest, title_height = _legend_and_title(axes, measure, kinds, left + 4, right - 4, content.y0 - 14, title)
    top = content.y1 + _MARGIN + title_height
    axes.text((left + right) / 2, top - 6, title, fontsize=TITLE_SIZE, ha="center", va="top")
    title_width = measure(title, TITLE_SIZE)[0]
    half = max((right - left) / 2, title_width / 2 + _MARGIN)
    middle = (left + right) / 2
    left, right = middle - half, middle + half
    bottom = lowest - _MARGIN
    axes.set_xlim(left, right)
    axes.set_ylim(bottom, top)
    figure.set_size_inches((right - left) / MAP_DPI, (top - bottom) / MAP_DPI)


def _draw_label(axes: Axes, text: str, box: _Box) -> None:
    """A label in `box`, on white that hides the leader lines behind it."""
    axes.text(
        box.x0 + _PAD,
        box.y0 + _PAD,
        text,
        fontsize=LABEL_SIZE,
        ha="left",
        va="bottom",
        zorder=4,
        bbox={"boxstyle": "square,pad=0.05", "facecolor": "white", "edgecolor": "none", "alpha": 0.85},
    )


def _circular(axes: Axes, figure: Figure, record_length: int, hits: Sequence[Hit], title: str) -> None:
    from matplotlib.patches import Circle, Wedge

    measure = _Measure()
    texts = [_short_label(hit) for hit in hits]
    sizes = [measure(text, LABEL_SIZE) for text in texts]
    total = sum(width + 2 * _PAD + 4 for width, _ in sizes)
    radius = min(2000.0, max(200.0, total / (2 * math.pi) / 2.2))

    def angle(position: float) -> float:  # clockwise from the top
        return 2 * math.pi * position / record_length

    def point(theta: float, r: float) -> Tuple[float, float]:
        return r * math.sin(theta), r * math.cos(theta)

    axes.add_patch(Circle((0, 0), radius, fill=False, edgecolor="#555555", lw=1.0))
    for hit in hits:
        outer = hit.strand != "-"
        for start, end in _hit_spans(hit):
            sweep = max(360.0 * (end - start) / record_length, 0.4)
            first = 90 - 360.0 * start / record_length - sweep
            axes.add_patch(
                Wedge(
                    (0, 0),
                    radius + (_TRACK if outer else 0),
                    first,
                    first + sweep,
                    width=_TRACK,
                    facecolor=_colour(hit.feature.type),
                    edgecolor="#333333",
                    lw=0.4,
                    zorder=2,
                )
            )

    # Ticks inside the ring, as many as fit side by side.
    placed: List[_Box] = []
    inner = radius - _TRACK - 8
    widest = measure(_position(record_length, 1000 if record_length >= 10000 else 1), TICK_SIZE)[0] + 12
    step = _nice_step(record_length, max(4, int(2 * math.pi * (inner - 30) / widest)))
    for value in range(0, record_length, step):
        theta = angle(value)
        x0, y0 = point(theta, radius - _TRACK)
        x1, y1 = point(theta, inner)
        axes.plot([x0, x1], [y0, y1], color="#555555", lw=0.6)
        text = _position(value, step)
        width, height = measure(text, TICK_SIZE)
        cx, cy = point(theta, inner - 6 - abs(math.sin(theta)) * width / 2 - abs(math.cos(theta)) * height / 2)
        box = _Box(cx - width / 2, cy - height / 2, cx + width / 2, cy + height / 2)
        if not _free(box, placed):
            continue
        placed.append(box)
        axes.text(cx, cy - height / 2, text, fontsize=TICK_SIZE, ha="center", va="bottom", color="#555555")

    # Labels in levels outside the ring, in the order of their hits.
    base = radius + _TRACK + 18
    level_step = max(height for _, height in sizes) + 2 * _PAD + 3 if sizes else 0
    labels: List[Tuple[str, _Box]] = []
    order = sorted(range(len(hits)), key=lambda i: _middle(hits[i]))
    taken: List[_Box] = []
    for i in order:
        middle = angle(_middle(hits[i]))
        width, height = sizes[i][0] + 2 * _PAD, sizes[i][1] + 2 * _PAD
        box, (x, y) = _first_free_place(
            taken,
            lambda level: _circular_box(middle, base + level * level_step, width, height),
        )
        taken.append(box)
        labels.append((texts[i], box))
        sx, sy = point(middle, radius + 2 * _TRACK)
        axes.plot([sx, x], [sy, y], color="#888888", lw=0.5, zorder=1)
    for text, box in labels:
        _draw_label(axes, text, box)

    reach = radius + 2 * _TRACK
    content = _Box(-reach, -reach, reach, reach)
    for box in taken:
        content = _Box(
            min(content.x0, box.x0), min(content.y0, box.y0), max(content.x1, box.x1), max(content.y1, box.y1)
        )
    kinds = sorted({hit.feature.type for hit in hits})
    _finish(axes, figure, content, measure, kinds, title)


def _first_free_place(
    taken: Sequence[_Box], place: Callable[[int], Tuple[_Box, Tuple[float, float]]]
) -> Tuple[_Box, Tuple[float, float]]:
    """The first of `place(level)`, level by level outwards, whose box meets
    no box taken; with its anchor. (Labels moved sideways instead would
    need leader lines across their neighbours'.)"""
    level = 0
    while True:
        box, anchor = place(level)
        if _free(box, taken):
            return box, anchor
        level += 1


def _circular_box(theta: float, distance: float, width: float, height: float) -> Tuple[_Box, Tuple[float, float]]:
    """A label's box at `distance` from the centre at angle `theta`
    (clockwise from the top), on the side facing away from the ring, and
    the point its leader line ends at."""
    x, y = distance * math.sin(theta), distance * math.cos(theta)
    x0 = x - width * (1 - math.sin(theta)) / 2
    y0 = y - height * (1 - math.cos(theta)) / 2
    return _Box(x0, y0, x0 + width, y0 + height), (x, y)


def _middle(hit: Hit) -> float:
    """The 0-based position halfway through a hit, across the origin too."""
    end = hit.end + (hit.record_length if hit.end < hit.start else 0)
    return ((hit.start - 1 + end) / 2) % hit.record_length


def _linear(axes: Axes, figure: Figure, record_length: int, hits: Sequence[Hit], title: str) -> None:
    from matplotlib.patches import Rectangle

    measure = _Measure()
    width = 1100.0

    def x_of(position: float) -> float:
        return width * position / record_length

    axes.plot([0, width], [0, 0], color="#555555", lw=1.0)
    for hit in hits:
        upper = hit.strand != "-"
        for start, end in _hit_spans(hit):
            axes.add_patch(
                Rectangle(
                    (x_of(start), 0 if upper else -_TRACK),
                    max(x_of(end) - x_of(start), 0.8),
                    _TRACK,
                    facecolor=_colour(hit.feature.type),
                    edgecolor="#333333",
                    lw=0.4,
                    zorder=2,
                )
            )
    placed: List[_Box] = []
    step = _nice_step(record_length, 10)
    for value in range(0, record_length + 1, step):
        x = x_of(value)
        axes.plot([x, x], [-_TRACK, -_TRACK - 5], color="#555555", lw=0.6)
        text = _position(value, step)
        w, h = measure(text, TICK_SIZE)
        box = _Box(x - w / 2, -_TRACK - 8 - h, x + w / 2, -_TRACK - 8)
        if _free(box, placed):
            placed.append(box)
            axes.text(x, box.y0, text, fontsize=TICK_SIZE, ha="center", va="bottom", color="#555555")

    taken: List[_Box] = []
    base = _TRACK + 14
    for i in sorted(range(len(hits)), key=lambda i: _middle(hits[i])):
        text = _short_label(hits[i])
        w, h = measure(text, LABEL_SIZE)
        w, h = w + 2 * _PAD, h + 2 * _PAD
        x = x_of(_middle(hits[i]) % record_length)
        centre = min(max(x - w / 2, -60.0), width + 60 - w)

        def above(level: int) -> Tuple[_Box, Tuple[float, float]]:
            y0 = base + level * (h + 3)
            return _Box(centre, y0, centre + w, y0 + h), (x, y0)

        box, anchor = _first_free_place(taken, above)
        taken.append(box)
        axes.plot([x, anchor[0]], [_TRACK, anchor[1]], color="#888888", lw=0.5, zorder=1)
        _draw_label(axes, text, box)
    content = _Box(-60, -_TRACK - 40, width + 60, _TRACK + 20)
    for box in taken + placed:
        content = _Box(
            min(content.x0, box.x0), min(content.y0, box.y0), max(content.x1, box.x1), max(content.y1, box.y1)
        )
    kinds = sorted({hit.feature.type for hit in hits})
    _finish(axes, figure, content, measure, kinds, title)


def plot_map(
    record: SeqRecord, hits: Sequence[Hit], *, circular: Optional[bool] = None, title: Optional[str] = None
) -> Figure:
    """A figure of the record with the given hits (those of this record):
    each an arc (circular maps) or a bar (linear ones) on its strand's
    track, coloured by type, and labelled with its name; position ticks,
    a legend of the types and a title. A hit across the origin of a
    circular record is one arc over the top of the circle. The figure is
    as large as its labels need."""
    with _quiet_dependencies():
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        round_map = is_circular(record, circular)
        figure = Figure(dpi=MAP_DPI)
        FigureCanvasAgg(figure)
        axes = figure.add_axes((0.0, 0.0, 1.0, 1.0))
        axes.set_axis_off()
        shown = title or map_title(record, 0, round_map)
        if round_map:
            _circular(axes, figure, len(record), hits, shown)
        else:
            _linear(axes, figure, len(record), hits, shown)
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
    suffix decides; PNG if it says nothing). SVG keeps its words as text."""
    if format is None:
        suffix = Path(target).suffix.lower().lstrip(".") if isinstance(target, (str, os.PathLike)) else ""
        format = suffix if suffix in MAP_FORMATS else "png"
    if format not in MAP_FORMATS:
        raise ValueError(f"map format {format!r} is not one of {', '.join(MAP_FORMATS)}")
    figure = plot_map(record, hits, circular=circular, title=title)
    # No date in the file, and fixed SVG ids: the same input draws the same bytes.
    metadata = {"Date": None} if format == "svg" else {}
    with _quiet_dependencies():
        from matplotlib import rc_context

        with rc_context({"svg.hashsalt": "tessaly-annotate", "svg.fonttype": "none"}), _binary_target(target) as handle:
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
