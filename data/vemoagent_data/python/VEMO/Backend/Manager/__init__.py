"""Backend configuration files and authentication for the backend manager."""
