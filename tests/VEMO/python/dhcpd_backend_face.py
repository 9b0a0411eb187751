# The DHCP and PXE backends and the DHCP set-up task from a script: a client written into a
# dhcpd.conf that the ISC server's parser accepts, a PXE command caught by a socket of the
# script's own, and a dhcpd.conf prepared for network boot. Names come from the nss_wrapper hosts
# file the test gives (srv.test.local is 10.0.0.1).
import json
import os
import socket
import subprocess
import tempfile
import threading

os.environ["VEMO_HOST_ID"] = "srv.test.local"

from VEMO.Backend.DHCPD import DHCPDBackend  # noqa: E402
from VEMO.Backend.VemoPXEConfd import VemoPXEConfdBackend  # noqa: E402
from VEMO.Exceptions import BackendBadValueError  # noqa: E402
from VEMO.Util.Task.ConfigureBackend.DHCPD import (  # noqa: E402
    DHCPD_CONF, configureDHCPD, insertDHCPDRestartCommand)

base = tempfile.mkdtemp()
conf = os.path.join(base, "dhcpd.conf")
with open(conf, "w") as f:
    f.write("subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t}\n}\n")
with open(os.path.join(base, "reload.sh"), "w") as f:
    f.write("#!/bin/sh\necho run >> %s/reloads\n" % base)
os.chmod(os.path.join(base, "reload.sh"), 0o755)

dhcpd = DHCPDBackend(dhcpdConfigFile=conf, reloadConfigCommand=base + "/reload.sh",
                     lockFile=base + "/lock")
assert repr(dhcpd) == "<DHCPDBackend()>", repr(dhcpd)
dhcpd.host_insertObject({"type": "VemoClient", "id": "c1.test.local",
                         "hardwareAddress": "00:11:22:33:44:55", "ipAddress": "10.0.0.5"})
dhcpd.backend_exit()
text = open(conf).read()
assert "fixed-address 10.0.0.5;" in text and "next-server 10.0.0.1;" in text, text
subprocess.run(["/usr/sbin/dhcpd", "-t", "-q", "-cf", conf], check=True)
assert open(base + "/reloads").read() == "run\n"
assert open(base + "/lock").read().endswith(";config_reload\n")
assert "dhcpd_updateHost" in dir(dhcpd)
try:
    DHCPDBackend(dhcpdConfigFile=conf, fixedAddressFormat="MAC")
    raise AssertionError("no error")
except BackendBadValueError as e:
    assert "possible values are IP and FQDN" in str(e), e

# The daemon: one command per connection, answered "(OK)".
sock_path = os.path.join(base, "pxe.sock")
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sock_path)
server.listen(1)
received = []


def serve():
    conn, _ = server.accept()
    received.append(conn.recv(4096).decode())
    conn.sendall(b"(OK)")
    conn.close()


thread = threading.Thread(target=serve)
thread.start()
os.mkdir(base + "/cache")
pxe = VemoPXEConfdBackend(port=sock_path, cacheDir=base + "/cache")
pxe.vemopxeconfd_updatePXEBootConfiguration("c1.test.local", {"host": {"id": "c1.test.local"}})
pxe.backend_exit()
thread.join()
cache = base + "/cache/c1.test.local.json"
assert received == ["update c1.test.local " + cache], received
assert json.load(open(cache)) == {"host": {"id": "c1.test.local"}}
assert oct(os.stat(cache).st_mode & 0o777) == "0o640"

plain = os.path.join(base, "plain.conf")
with open(plain, "w") as f:
    f.write("ddns-update-style none;\n")
backend_file = os.path.join(base, "dhcpd-backend.conf")
with open(backend_file, "w") as f:
    f.write("module = 'DHCPD'\nconfig = {'reloadConfigCommand': 'sudo /etc/init.d/x restart'}\n")
configureDHCPD(plain, networkConfig={"ipAddress": "10.0.0.1", "subnet": "10.0.0.0",
                                     "netmask": "255.255.255.0"},
               restartCommand="/bin/true", backendConfigFile=backend_file,
               owner="root", group="root")
text = open(plain).read()
assert "use-host-decl-names on;" in text and 'filename "linux/pxelinux.0";' in text, text
subprocess.run(["/usr/sbin/dhcpd", "-t", "-q", "-cf", plain], check=True)
assert "'reloadConfigCommand': 'sudo /bin/true'" in open(backend_file).read().replace('"', "'")
insertDHCPDRestartCommand(backend_file, "/usr/sbin/service isc-dhcp-server restart")
assert "sudo /usr/sbin/service isc-dhcp-server restart" in open(backend_file).read()
assert DHCPD_CONF.endswith("dhcpd.conf"), DHCPD_CONF
print("dhcpd backend face ok")
