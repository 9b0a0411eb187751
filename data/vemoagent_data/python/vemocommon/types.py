"""The coercions of loosely typed values into their canonical forms (the force family)."""
from _vemo import force as _native
from _vemo import objects as _objects


def _what(name):
    # forceProductIdList -> "a list of product ids"; forceBool -> "a bool".
    words = []
    for ch in name[len("force"):]:
        if ch.isupper() and words and not words[-1][-1:].isupper():
            words.append(ch)
        elif words:
            words[-1] += ch
        else:
            words.append(ch)
    words = [w if w.isupper() else w.lower() for w in words]
    if words[-1:] == ["list"]:
        return "a list of " + " ".join(words[:-1]) + "s"
    return "a " + " ".join(words)


def _coercion(name):
    def coerce(var):
        return _native.force(name, var)
    coerce.__name__ = name
    coerce.__doc__ = (f"The value var in its canonical form as {_what(name)}; "
                      "ValueError when it has none.")
    return coerce


for _name in _native.names():
    globals()[_name] = _coercion(_name)
del _name


def forceObjectClass(var, objectClass):
    """var as an object of objectClass: the same object when it is one, else made from its
    dictionary or JSON form; ValueError otherwise."""
    return _objects.forceObjectClass(var, objectClass)


def forceObjectClassList(var, objectClass):
    """Every element of var (a single value stands for a list) as an object of objectClass."""
    return _objects.forceObjectClassList(var, objectClass)


def args(*vars, **typedvars):
    """Class decorator: every construction of the class fills the listed attributes from its
    keyword arguments (a leading underscore of an attribute name is not part of the argument's
    name) before the class's own __init__ runs; typed attributes go through their coercion.
    An attribute that the instance already holds with a value other than None is kept."""
    def wrap(cls):
        attributes = list(vars) + list(typedvars)
        base = cls.__mro__[1]

        def __new__(klass, *a, **kw):
            if base is object:
                obj = object.__new__(klass)
            else:
                obj = base.__new__(klass, *a, **kw)
            values = dict(kw)
            for attribute in attributes:
                name = attribute.lstrip("_")
                if name in kw:
                    coerce = typedvars.get(attribute)
                    values[attribute] = coerce(kw[name]) if coerce else kw[name]
                else:
                    values[attribute] = None
            for name, value in values.items():
                if getattr(obj, name, None) is None:
                    setattr(obj, name, value)
            return obj

        cls.__new__ = staticmethod(__new__)
        return cls
    return wrap
