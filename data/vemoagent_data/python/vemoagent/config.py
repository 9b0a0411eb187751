"""Configuration models for plugins and the agent's configuration as plugins read it.

A model is a class with annotated fields (bool, int, float, str, Optional, list, dict,
pathlib.Path, IP addresses, enum.Enum, SecretStr, nested models) and `Field` settings; the host
turns it into the agent's runtime schema, which validates the sources. Instances are read-only.
"""
import enum
import ipaddress
import json
import pathlib
import types
import typing

__all__ = ["Field", "BaseModel", "VemoAgentPluginConfig", "SecretStr", "Config"]

_MISSING = object()


class FieldInfo:
    def __init__(self, default=_MISSING, description="", ge=None, le=None, gt=None, lt=None,
                 alias=None):
        self.default = default
        self.description = description
        self.ge, self.le, self.gt, self.lt = ge, le, gt, lt
        self.alias = alias

    def __repr__(self):
        return f"Field(default={self.default!r}, description={self.description!r})"


def Field(default=_MISSING, description="", ge=None, le=None, gt=None, lt=None, alias=None):
    return FieldInfo(default, description, ge, le, gt, lt, alias)


class SecretStr:
    """A text shown masked; `get_secret_value` gives it in clear."""

    def __init__(self, value):
        self._value = str(value)

    def get_secret_value(self):
        return self._value

    def __eq__(self, other):
        return isinstance(other, SecretStr) and other._value == self._value

    def __hash__(self):
        return hash(self._value)

    def __str__(self):
        return "**********" if self._value else ""

    def __repr__(self):
        return f"SecretStr('{self}')"


_IP_TYPES = (ipaddress.IPv4Address, ipaddress.IPv6Address)


class _ModelMeta(type):
    def __new__(mcs, name, bases, namespace):
        cls = super().__new__(mcs, name, bases, namespace)
        fields = {}
        for base in reversed(cls.__mro__[1:]):
            fields.update(getattr(base, "__model_fields__", {}))
        hints = namespace.get("__annotations__", {})
        for field_name, annotation in hints.items():
            if field_name.startswith("_"):
                continue
            value = namespace.get(field_name, _MISSING)
            info = value if isinstance(value, FieldInfo) else FieldInfo(value)
            fields[field_name] = (annotation, info)
        cls.__model_fields__ = fields
        return cls


class BaseModel(metaclass=_ModelMeta):
    """Read-only values built from a validated section."""

    def __init__(self, **values):
        for name, (annotation, info) in type(self).__model_fields__.items():
            if name in values:
                value = _to_python(annotation, values[name])
            elif info.alias and info.alias in values:
                value = _to_python(annotation, values[info.alias])
            elif info.default is not _MISSING:
                value = info.default
            else:
                raise ValueError(f"Field '{name}' is required")
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"'{type(self).__name__}' object is read-only")

    def __eq__(self, other):
        return type(other) is type(self) and self.model_dump() == other.model_dump()

    def model_dump(self):
        return {name: getattr(self, name) for name in type(self).__model_fields__}

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in self.model_dump().items())
        return f"{type(self).__name__}({inner})"


class VemoAgentPluginConfig(BaseModel):
    enabled: bool = Field(False, description="Enable or disable the plugin.")


def _unwrap_optional(annotation):
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        args = [a for a in typing.get_args(annotation) if a is not type(None)]
        if len(args) == 1 and len(args) < len(typing.get_args(annotation)):
            return args[0], True
    return annotation, False


def _to_python(annotation, value):
    """A validated plain value as the model's type."""
    annotation, _ = _unwrap_optional(annotation)
    if value is None:
        return None
    origin = typing.get_origin(annotation)
    if origin is list:
        (item,) = typing.get_args(annotation) or (typing.Any,)
        return [_to_python(item, v) for v in value]
    if origin is dict:
        args = typing.get_args(annotation)
        item = args[1] if len(args) == 2 else typing.Any
        return {k: _to_python(item, v) for k, v in value.items()}
    if isinstance(annotation, type):
        if issubclass(annotation, BaseModel):
            return annotation(**value)
        if issubclass(annotation, enum.Enum):
            return annotation(value)
        if issubclass(annotation, pathlib.PurePath):
            return annotation(value)
        if issubclass(annotation, SecretStr):
            return SecretStr(value)
        if annotation in _IP_TYPES or annotation is ipaddress.ip_address:
            return ipaddress.ip_address(value)
    if annotation in (ipaddress.ip_address,):
        return ipaddress.ip_address(value)
    return value


def _plain(value):
    """A default as the schema holds it."""
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, (pathlib.PurePath,) + _IP_TYPES):
        return str(value)
    if isinstance(value, SecretStr):
        return value.get_secret_value()
    if isinstance(value, BaseModel):
        return {k: _plain(v) for k, v in value.model_dump().items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


def _describe_type(annotation, info=None):
    annotation, nullable = _unwrap_optional(annotation)
    t = {"kind": "any", "nullable": nullable, "secret": False, "format": ""}
    if info is not None:
        t.update(ge=info.ge, le=info.le, gt=info.gt, lt=info.lt)
    origin = typing.get_origin(annotation)
    if origin is list:
        (item,) = typing.get_args(annotation) or (typing.Any,)
        t.update(kind="list", item=_describe_type(item))
    elif origin is dict:
        args = typing.get_args(annotation)
        t.update(kind="map", item=_describe_type(args[1] if len(args) == 2 else typing.Any))
    elif annotation is bool:
        t["kind"] = "bool"
    elif annotation is int:
        t["kind"] = "int"
    elif annotation is float:
        t["kind"] = "float"
    elif annotation is str:
        t["kind"] = "text"
    elif isinstance(annotation, type) and issubclass(annotation, SecretStr):
        t.update(kind="text", secret=True)
    elif isinstance(annotation, type) and issubclass(annotation, pathlib.PurePath):
        t.update(kind="text", format="path")
    elif annotation in _IP_TYPES or annotation is ipaddress.ip_address:
        t.update(kind="text", format="ipvanyaddress")
    elif isinstance(annotation, type) and issubclass(annotation, enum.Enum):
        t.update(kind="choice", choice_name=annotation.__name__,
                 choices=[str(m.value) for m in annotation])
    elif isinstance(annotation, type) and issubclass(annotation, BaseModel):
        t.update(kind="record", record=_describe_model(annotation))
    return t


def _describe_model(model):
    """The model as the host turns it into a runtime schema."""
    fields = []
    for name, (annotation, info) in model.__model_fields__.items():
        entry = {"name": name, "type": _describe_type(annotation, info),
                 "description": info.description or "", "alias": info.alias,
                 "has_default": info.default is not _MISSING}
        if info.default is not _MISSING:
            entry["default"] = _plain(info.default)
        fields.append(entry)
    return {"name": model.__name__, "description": (model.__doc__ or "").strip(),
            "fields": fields}


class _Section:
    """A read-only view of a configuration section."""

    def __init__(self, values):
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        try:
            value = self._values[name]
        except KeyError:
            raise AttributeError(name) from None
        return _Section(value) if isinstance(value, dict) else value

    def __setattr__(self, name, value):
        raise AttributeError("Config is read-only")

    def __repr__(self):
        return repr(self._values)


class Config:
    """The agent's current configuration: sections as read-only attributes (plugin sections as
    their models), `as_dict`, `as_json`, `as_toml` and the derived values."""

    _DERIVED = ("config_file", "var_dir", "config_dir", "log_database", "ca_cert_file",
                "password")

    def __init__(self, agent, plugin_models=None):
        object.__setattr__(self, "_agent", agent)
        object.__setattr__(self, "_plugin_models", plugin_models or {})

    def __getattr__(self, name):
        if name in self._DERIVED:
            return self._agent.config_derived(name)
        if name == "plugin":
            values = self._agent.config_value("plugin")
            return _Section({k: self._plugin_models[k](**v) if k in self._plugin_models else v
                             for k, v in values.items()})
        try:
            value = self._agent.config_value(name)
        except KeyError:
            raise AttributeError(name) from None
        return _Section(value) if isinstance(value, dict) else value

    def __setattr__(self, name, value):
        raise AttributeError("Config is read-only")

    def as_dict(self, mode="python"):
        return self._agent.config_as_dict(mode)

    def as_json(self, indent=None):
        return self._agent.config_as_json(indent)

    def as_toml(self):
        return self._agent.config_as_toml()

    def __repr__(self):
        return f"Config({self.as_json()})"
