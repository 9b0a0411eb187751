"""Server tasks that configure the backends."""
