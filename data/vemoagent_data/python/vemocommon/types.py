"""The coercions of loosely typed values into their canonical forms (the force family)."""
from _vemo import force as _native
from _vemo import objects as _objects


def _coercion(name):
    def coerce(value):
        return _native.force(name, value)
    coerce.__name__ = name
    return coerce


for _name in _native.names():
    globals()[_name] = _coercion(_name)
del _name


def forceObjectClass(var, objectClass):
    return _objects.forceObjectClass(var, objectClass)


def forceObjectClassList(var, objectClass):
    return _objects.forceObjectClassList(var, objectClass)
