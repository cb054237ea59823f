"""python -m halvex: the halvex command."""
import sys

from halvex.cli import main

sys.exit(main())
