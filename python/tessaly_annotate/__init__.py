"""Annotate sequence files with known features, using tessaly's detector.

Read GenBank or FASTA records and a feature database, find the database's
features on every record (in both orientations, across the origin of
circular records), and write the result as GenBank, GFF3, a TSV table or a
map picture per record::

    from tessaly_annotate import read_records, annotate, write_gff3, write_tsv

    records = read_records("plasmid.gb")
    hits = annotate(records, "features.csv")
    write_tsv(hits, "hits.tsv")
    write_gff3(records, hits, "hits.gff3")

The same from the command line: ``tessaly-annotate plasmid.gb -f features.csv
--tsv hits.tsv --gff3 hits.gff3``. Needs the ``annotate`` extra, installed
from tessaly's source tree (``python -m pip install '.[annotate]'``).
"""

from ._maps import draw_map, draw_maps, map_file_names, plot_map
from ._model import AnnotateError, Feature, Hit, Scores
from ._read import read_features, read_records
from ._search import annotate, reverse_complement
from ._write import TSV_COLUMNS, Outputs, annotated_records, write_genbank, write_gff3, write_tsv

__all__ = [
    "AnnotateError",
    "Feature",
    "Hit",
    "Outputs",
    "Scores",
    "TSV_COLUMNS",
    "annotate",
    "annotated_records",
    "draw_map",
    "draw_maps",
    "map_file_names",
    "plot_map",
    "read_features",
    "read_records",
    "reverse_complement",
    "write_genbank",
    "write_gff3",
    "write_tsv",
]
