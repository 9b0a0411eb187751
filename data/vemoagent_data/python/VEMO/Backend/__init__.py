"""The data layer of the management library: backends and their method markers."""


def no_export(method):
    """Leaves the method out of the published interface and of forwarding layers."""
    method.no_export = True
    return method


def deprecated(method=None, *, alternative_method=None):
    """Marks a method as deprecated, directly or, given only an alternative, as a marker that
    names the method to use instead."""
    def mark(func):
        func.deprecated = True
        func.alternative_method = alternative_method
        return func

    if method is None:
        return mark
    return mark(method)
