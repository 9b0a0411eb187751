"""The runner's configuration: one logging section, layered from the key defaults,
"VEMOSCRIPT." environment variables and the command line's values."""
import ipaddress
import json
import threading
from enum import Enum
from pathlib import Path, PurePath

from _vemo import script as _native
from vemocommon.logging import get_logger

__all__ = ["Config", "LoggingConfig", "load_config", "get_default_value", "get_empty_config",
           "ConfigTOMLEncoder", "LOAD_CONFIG_LOCK"]

logger = get_logger("vemoscript")

LOAD_CONFIG_LOCK = threading.Lock()


class LoggingConfig:
    """The logging section; every key has a default."""

    _fields = ("file_level", "log_file", "file_max_size", "file_backup_count", "stderr_level")

    def __init__(self, **values):
        checked = _native.validate_config({"logging": values})["logging"]
        self._set(checked)

    def _set(self, checked):
        for name in self._fields:
            value = checked[name]
            object.__setattr__(self, name, Path(value) if name == "log_file" else value)

    @classmethod
    def _from_dict(cls, checked):
        obj = cls.__new__(cls)
        obj._set(checked)
        return obj

    def as_dict(self):
        return {name: getattr(self, name) for name in self._fields}

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __eq__(self, other):
        return isinstance(other, LoggingConfig) and self.as_dict() == other.as_dict()

    def __repr__(self):
        return "LoggingConfig(" + ", ".join(f"{k}={v!r}" for k, v in self.as_dict().items()) + ")"


class Config:
    """The runner's whole configuration."""

    def __init__(self, logging):
        if isinstance(logging, LoggingConfig):
            logging = {k: str(v) if isinstance(v, PurePath) else v
                       for k, v in logging.as_dict().items()}
        self._set(_native.validate_config({"logging": logging}))

    def _set(self, checked):
        object.__setattr__(self, "logging", LoggingConfig._from_dict(checked["logging"]))

    @classmethod
    def _from_dict(cls, checked):
        obj = cls.__new__(cls)
        obj._set(checked)
        return obj

    def __setattr__(self, name, value):
        raise AttributeError("Config is read-only")

    def __eq__(self, other):
        return isinstance(other, Config) and self.as_dict() == other.as_dict()

    def __repr__(self):
        return f"Config(logging={self.logging!r})"

    def as_dict(self):
        return {"logging": self.logging.as_dict()}

    def as_json(self, indent=None):
        def plain(value):
            return str(value) if isinstance(value, PurePath) else value

        data = {"logging": {k: plain(v) for k, v in self.logging.as_dict().items()}}
        if indent is None:
            return json.dumps(data, separators=(",", ":"), ensure_ascii=False)
        return json.dumps(data, indent=indent, ensure_ascii=False)

    def as_toml(self):
        return ConfigTOMLEncoder().dumps(self.as_dict())


class ConfigTOMLEncoder:
    """Writes a configuration map as TOML: paths and secrets as their text, addresses
    compressed, enumeration members as their value."""

    def dump_value(self, value):
        if isinstance(value, PurePath):
            return self._text(str(value))
        if isinstance(value, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
            return self._text(value.compressed)
        if isinstance(value, Enum):
            return self.dump_value(value.value)
        if hasattr(value, "get_secret_value"):
            return self._text(str(value))
        if isinstance(value, bool):
            return "true" if value else "false"
        if isinstance(value, (int, float)):
            return repr(value)
        if isinstance(value, str):
            return self._text(value)
        if isinstance(value, (list, tuple)):
            return "[" + ", ".join(self.dump_value(v) for v in value) + "]"
        if isinstance(value, dict):
            return "{ " + ", ".join(f"{self._key(k)} = {self.dump_value(v)}"
                                    for k, v in value.items()) + " }"
        raise TypeError(f"Cannot write {type(value).__name__} as TOML")

    @staticmethod
    def _text(text):
        return json.dumps(text, ensure_ascii=False)

    def _key(self, key):
        plain = key and all(c.isalnum() and c.isascii() or c in "-_" for c in key)
        return key if plain else self._text(key)

    def dumps(self, data, _prefix=""):
        lines, tables = [], []
        for key, value in data.items():
            if isinstance(value, dict):
                tables.append((key, value))
            elif value is not None:
                lines.append(f"{self._key(key)} = {self.dump_value(value)}")
        out = "\n".join(lines) + ("\n" if lines else "")
        for key, value in tables:
            name = f"{_prefix}{self._key(key)}"
            out += ("\n" if out else "") + f"[{name}]\n" + self.dumps(value, name + ".")
        return out


def _load_config(additional_config=None):
    return Config._from_dict(_native.load_config(additional_config or {}))


def load_config(additional_config=None):
    with LOAD_CONFIG_LOCK:
        return _load_config(additional_config)


def get_default_value(config_path):
    return _native.get_default_value(config_path)


def get_empty_config(config_model=Config):
    if config_model is not Config:
        raise TypeError("Only the runner's Config model is known")
    return _native.get_empty_config()
