# Driver integration from a script with the script's own service clients: the sources that the
# service names are downloaded from the depot and staged (the calling test checks the files).
import os

from vemocommon.client import ServiceClient
from vemosystem.inffile import Architecture
from vemosystem.windows_driver import (BinarySource, BinarySourceAccessType,
                                       integrate_windows_drivers)

service = ServiceClient(os.environ["SERVICE_URL"], ca_cert_file=os.environ["CA_FILE"],
                        jsonrpc_create_methods=True)
service.connect()
depot = ServiceClient(os.environ["DEPOT_URL"], ca_cert_file=os.environ["CA_FILE"])
depot.connect()
arguments = dict(source="/depot", destination=os.environ["DEST"], product_id="prod1",
                 client_id="client1.example.org", architecture=Architecture.X64,
                 os_version="10.0", add_driver_classes_to_driver_store=["Net"],
                 windows_base_path=os.environ["WINDOWS"])
try:
    integrate_windows_drivers(service, **arguments)
    raise AssertionError("arguments are taken by name only")
except TypeError:
    pass
integrate_windows_drivers(service=service, depot=depot, **arguments)

record = BinarySource(binary_type="windows_driver", access_type=BinarySourceAccessType.DEPOT,
                      operation_type="recursive_copy", url="/drv", information={"inf_file": "x"})
copied = record.as_dict()
copied["information"]["inf_file"] = "changed"
assert record.information == {"inf_file": "x"}
service.stop()
depot.stop()
print("windows_driver face ok")
