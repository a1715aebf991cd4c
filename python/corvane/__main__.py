"""``python -m corvane PATH -m 100``: see :mod:`corvane.cli`."""
from .cli import console

if __name__ == "__main__":
    console()
