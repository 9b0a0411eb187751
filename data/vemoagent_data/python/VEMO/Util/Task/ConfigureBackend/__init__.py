"""Set-up tasks of the backends and the services they drive."""
