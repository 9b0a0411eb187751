"""The server-wide configs every management installation starts with; only missing ones are
created."""
from collections import namedtuple

from _vemo.vemo_backend import (addDynamicDepotDriveSelection,  # noqa: F401
                                create_default_configs, createInstallByShutdownConfig,
                                createUserProfileManagementDefaults, createWANconfigs,
                                initializeConfigs, readWindowsDomainFromSambaConfig,
                                readWindowsDomainFromUCR)

__all__ = ["SimpleBoolConfig", "SimpleUnicodeConfig", "initializeConfigs",
           "create_default_configs", "readWindowsDomainFromSambaConfig",
           "readWindowsDomainFromUCR", "addDynamicDepotDriveSelection", "createWANconfigs",
           "createInstallByShutdownConfig", "createUserProfileManagementDefaults"]

SimpleBoolConfig = namedtuple("SimpleBoolConfig", ["id", "description", "value"])
SimpleBoolConfig.__doc__ = "A boolean config created through config_createBool."
SimpleUnicodeConfig = namedtuple("SimpleUnicodeConfig", ["id", "description", "values"])
SimpleUnicodeConfig.__doc__ = "A text config created through config_createUnicode."
