"""The runner as a program: ``python -m vemoscript``."""
import sys

from vemoscript._internal.vemoscript import main

sys.exit(main())
