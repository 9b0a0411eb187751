"""Staging Windows drivers into an offline Windows installation, with the driver sources that
the management service names."""
import copy
import dataclasses
import enum
from typing import Any, Dict

from _vemo import windows_driver as _native

__all__ = ["BinarySourceBinaryType", "BinarySourceAccessType", "BinarySourceOperationType",
           "BinarySource", "integrate_windows_drivers", "add_drivers_to_driver_store"]


class BinarySourceBinaryType(str, enum.Enum):
    """Kinds of driver source: a folder or a file."""
    WINDOWS_DRIVER = "windows_driver"


class BinarySourceAccessType(str, enum.Enum):
    """How a driver source is reached: local, over the service, ..."""
    DEPOT = "depot"


class BinarySourceOperationType(str, enum.Enum):
    """What is done with a driver source: copy, extract, ..."""
    RECURSIVE_COPY = "recursive_copy"


@dataclasses.dataclass
class BinarySource:
    """Where the drivers of a product come from and how to reach them."""
    binary_type: str
    access_type: str
    operation_type: str
    url: str
    information: Dict[str, Any] = dataclasses.field(default_factory=dict)

    def as_dict(self):
        """The source as a dictionary."""
        return copy.deepcopy(dataclasses.asdict(self))


def integrate_windows_drivers(*, service, source, destination, product_id, client_id,
                              architecture, os_version=None, depot=None,
                              add_driver_classes_to_driver_store=None, windows_base_path=None):
    """Copies the drivers of the source that match the client's hardware into destination."""
    _native.integrate_windows_drivers(
        service=service, source=source, destination=destination, product_id=product_id,
        client_id=client_id, architecture=architecture, os_version=os_version, depot=depot,
        add_driver_classes_to_driver_store=add_driver_classes_to_driver_store,
        windows_base_path=windows_base_path)


def add_drivers_to_driver_store(inf_files, windows_base_path, architecture, driver_classes=None):
    """Adds INF drivers to an offline Windows driver store, for the architecture given."""
    _native.add_drivers_to_driver_store(list(inf_files), windows_base_path, architecture,
                                        driver_classes)
