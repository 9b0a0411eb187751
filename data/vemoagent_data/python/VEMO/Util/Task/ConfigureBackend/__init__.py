"""Configuration tasks of a server's management data."""
