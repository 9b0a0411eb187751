"""The server tasks: set-up, update, migration, backup and cleanup of a server's data."""
