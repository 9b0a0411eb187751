"""The plugin host as plugins see it: the base class of plugins, the manager, the import finder
of plugin packages and the helpers the host calls."""
import importlib.abc
import importlib.util
import os
import sys
import typing

import click

from _vemo import agent as _native
from vemoagent.config import BaseModel, Config, VemoAgentPluginConfig
from vemoagent.config import _describe_model as _describe
from vemocommon.logging import get_logger

__all__ = ["VemoAgentPlugin", "VemoAgentPluginConfig", "PluginManager", "PluginImporter",
           "encode_plugin_path", "decode_plugin_path"]

logger = get_logger("vemoagent.plugin_manager")

encode_plugin_path = _native.encode_plugin_path
decode_plugin_path = _native.decode_plugin_path

ConfigT = typing.TypeVar("ConfigT", bound=VemoAgentPluginConfig)


class VemoAgentPlugin(typing.Generic[ConfigT]):
    id: str = ""
    name: str = ""
    version: str = ""

    def __init__(self, vemo_agent, path):
        self._vemo_agent = vemo_agent
        self._path = str(path)
        self._data_path = os.path.join(self._path, "data")
        for attr in ("id", "name", "version"):
            if not getattr(self, attr):
                raise ValueError(f"Attribute '{attr}' is not set")

    @classmethod
    def get_config_model(cls):
        """The type argument of the VemoAgentPlugin base, which must be listed first."""
        bases = cls.__dict__.get("__orig_bases__") or cls.__bases__
        first = bases[0]
        origin = typing.get_origin(first) or first
        if not (isinstance(origin, type) and issubclass(origin, VemoAgentPlugin)):
            raise TypeError(f"The first base of {cls.__name__} must be VemoAgentPlugin")
        if origin is not VemoAgentPlugin:
            return origin.get_config_model()
        args = typing.get_args(first)
        if not args or isinstance(args[0], typing.TypeVar):
            return VemoAgentPluginConfig
        model = args[0]
        if not (isinstance(model, type) and issubclass(model, VemoAgentPluginConfig)):
            raise TypeError(f"The config model of {cls.__name__} must derive from "
                            "VemoAgentPluginConfig")
        return model

    @classmethod
    def cli(cls):
        return None

    @property
    def vemo_agent(self):
        return self._vemo_agent

    @property
    def path(self):
        return self._path

    @property
    def data_path(self):
        return self._data_path

    @property
    def config(self):
        """The section plugin.<id> of the current configuration, read anew each time."""
        values = self._vemo_agent.config_value("plugin." + self.id)
        return type(self).get_config_model()(**values)

    def on_load(self):
        pass

    def on_unload(self):
        pass


class PluginManager:
    """The one plugin manager of the process."""

    @staticmethod
    def module_name(path):
        return _native.plugin_module_name(str(path))

    def __new__(cls):
        return _native.plugin_manager()


class PluginImporter(importlib.abc.MetaPathFinder):
    """Finds plugin packages by their module names; asked after every other finder."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if not fullname.startswith("vemoagent.plugin"):
            return None
        if "_" not in fullname:
            raise ValueError(f"Not a plugin module name: '{fullname}'")
        plugin_dir = decode_plugin_path(fullname.split("_", 1)[1])
        init_file = os.path.join(plugin_dir, "python", "__init__.py")
        logger.debug("Searching spec for '%s'", init_file)
        if not os.path.isfile(init_file):
            return None
        return importlib.util.spec_from_file_location(fullname, init_file,
                                                      submodule_search_locations=[])


if not any(f is PluginImporter for f in sys.meta_path):
    sys.meta_path.append(PluginImporter)


def _find_plugin_class(module):
    for value in list(vars(module).values()):
        if (isinstance(value, type) and issubclass(value, VemoAgentPlugin)
                and value is not VemoAgentPlugin and value.id):
            return value
    return None


def _describe_model(model):
    if not (isinstance(model, type) and issubclass(model, BaseModel)):
        raise TypeError(f"{model!r} is no configuration model")
    return _describe(model)


def _run_command_group(group, args):
    """Runs a plugin's click group: its result or 0; usage errors 2, other click errors and
    aborts 1 (shown as click shows them)."""
    try:
        # Without standalone mode an exit request comes back as its code.
        result = group.main(args=list(args), prog_name=f"vemo-agent plugin {group.name}",
                            standalone_mode=False)
    except click.exceptions.Exit as e:
        return e.exit_code
    except click.exceptions.UsageError as e:
        e.show()
        return 2
    except click.exceptions.ClickException as e:
        e.show()
        return 1
    except click.exceptions.Abort:
        click.echo("Aborted!", err=True)
        return 1
    finally:
        # The interpreter is never finalised: what the command printed must leave now.
        _flush_output()
    return result if type(result) is int else 0


def _flush_output():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass


def _command_tree(group):
    """(name, is_group, children) of the group's commands in registration order."""
    out = []
    for name, command in getattr(group, "commands", {}).items():
        is_group = isinstance(command, click.Group)
        out.append((name, is_group, _command_tree(command) if is_group else []))
    return out


def _agent_config(vemo_agent):
    try:
        models = {p.id: type(p).get_config_model() for p in _native.plugin_manager().plugins}
    except RuntimeError:
        models = {}
    return Config(vemo_agent, models)


# The agent's configuration as plugins read it: `self.vemo_agent.config`.
_native.VemoAgent.config = property(_agent_config)


def _callback_name(callback):
    """One name per callable: a bound method by its object and function (each access of a bound
    method makes a new object), anything else by itself."""
    owner = getattr(callback, "__self__", None)
    function = getattr(callback, "__func__", callback)
    return f"python:{getattr(function, '__qualname__', repr(function))}:{id(owner)}:{id(function)}"


def _register_config_changed_callback(self, callback, config_filter=None):
    """Calls callback(new_config, changed_config_keys) in a thread of its own for the changed
    keys that match the shell-style patterns (None: every key); registering the same callable
    again replaces its patterns."""
    patterns = None if config_filter is None else [str(p) for p in config_filter]
    self._register_config_changed_callback(_callback_name(callback), callback, patterns)


def _unregister_config_changed_callback(self, callback):
    self._unregister_config_changed_callback(_callback_name(callback))


_native.VemoAgent.register_config_changed_callback = _register_config_changed_callback
_native.VemoAgent.unregister_config_changed_callback = _unregister_config_changed_callback
