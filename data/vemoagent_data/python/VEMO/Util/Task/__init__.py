"""Server tasks of the management library: set-up, initialisation, migration, backup and
cleanup of a server's data."""
