"""Server tasks: backup and restore, and moving the data from the file backend to MySQL."""
