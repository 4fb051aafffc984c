"""python -m tessaly_annotate: the command line."""

from .cli import console_main

if __name__ == "__main__":
    console_main()
