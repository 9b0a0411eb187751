"""The data classes of the management data, built from the object model's class registry: one
Python class per data class (the same tree, so isinstance follows it), each with its getters and
setters by attribute name, over one native class shared by all."""
from _vemo import objects as _native

_Object = _native._Object
OBJECT_CLASSES = {}


def _wrap(handle):
    """A data object of C++ as an object of its Python class (the same object, shared)."""
    cls = OBJECT_CLASSES[handle.getType()]
    made = cls.__new__(cls)
    _Object.__init__(made, handle)
    return made


def _getter(name, cls):
    def get(self):
        return self._get(name) if self._has(name) else None
    get.__name__ = "get" + name[0].upper() + name[1:]
    get.__doc__ = f"The {name} of this {cls}, None when it is not set."
    return get


def _setter(name, cls):
    def set_(self, value):
        self._set(name, value)
    set_.__name__ = "set" + name[0].upper() + name[1:]
    set_.__doc__ = f"Sets the {name} of this {cls}, coerced to the attribute's type."
    return set_


class BaseObject(_Object):
    """The root of the data classes: construction from positional and keyword attributes,
    identity, hash and JSON forms, comparison by value."""
    _vemo_class = "BaseObject"

    def __init__(self, *args, **kwargs):
        _Object.__init__(self, self._vemo_class, args, kwargs)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if self._has(name):
            return self._get(name)
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        # Attributes are the object's own, stored as given (the setters coerce).
        self._set_raw(name, value)

    @classmethod
    def fromHash(cls, hash):
        """An object of this class (or the subclass its "type" names) from its dictionary form."""
        return _native.from_hash(cls, hash)

    @classmethod
    def fromJson(cls, jsonString):
        """An object of this class (or the subclass its "type" names) from its JSON form."""
        return _native.from_json_class(cls, jsonString)

    from_hash = fromHash
    from_json = fromJson


OBJECT_CLASSES["BaseObject"] = BaseObject
for _name, _base, _attributes in _native.class_table():
    if _name == "BaseObject":
        continue
    _namespace = {
        "_vemo_class": _name,
        "__module__": __name__,
        "__doc__": f"The data class {_name} (below {_base}); attributes: "
        + ", ".join(_attributes) + ".",
    }
    for _attribute in _attributes:
        _namespace.setdefault(_getter(_attribute, _name).__name__, _getter(_attribute, _name))
        _namespace.setdefault(_setter(_attribute, _name).__name__, _setter(_attribute, _name))
    OBJECT_CLASSES[_name] = type(_name, (OBJECT_CLASSES[_base],), _namespace)
    globals()[_name] = OBJECT_CLASSES[_name]
del _name, _base, _attributes, _namespace


def _setHardwareConfig(cls, configuration):
    """Sets the class's process-wide attribute table from the hardware audit configuration."""
    _native.set_hardware_config(cls, configuration)


AuditHardware.setHardwareConfig = classmethod(_setHardwareConfig)  # noqa: F821
AuditHardwareOnHost.setHardwareConfig = classmethod(_setHardwareConfig)  # noqa: F821
del _setHardwareConfig

decode_ident = _native.decode_ident
get_backend_method_prefix = _native.get_backend_method_prefix
get_foreign_id_attributes = _native.get_foreign_id_attributes
get_ident_attributes = _native.get_ident_attributes
get_possible_class_attributes = _native.get_possible_class_attributes
mandatory_constructor_args = _native.mandatory_constructor_args
objects_differ = _native.objects_differ
serialize = _native.serialize
deserialize = _native.deserialize
from_json = _native.from_json
to_json = _native.to_json
