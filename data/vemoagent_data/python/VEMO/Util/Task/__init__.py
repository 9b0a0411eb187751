"""Server tasks of the management library: set-up, initialisation and maintenance of the data."""
