"""Server tasks: set-up, migration, backup and cleanup of a server's data."""
