"""Server tasks of the management library."""
