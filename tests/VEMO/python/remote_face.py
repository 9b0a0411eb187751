# The remote backend and the host-control layers from a script: a JSON-RPC backend over the fake
# management service (its own certificates, on a free loopback port), and a host-control layer
# over it that wakes a host by a packet a UDP socket here reads, and whose safe twins refuse an
# empty list.
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from face_checks import fails  # noqa: E402

from VEMO.Backend.BackendManager import BackendManager  # noqa: E402
from VEMO.Backend.HostControl import HostControlBackend  # noqa: E402
from VEMO.Backend.HostControlSafe import HostControlSafeBackend  # noqa: E402
from VEMO.Backend.JSONRPC import JSONRPCBackend  # noqa: E402

work = os.environ["WORK"]
peers = os.environ["VEMO_TEST_PEERS"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


ca, ca_key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
cert, key = os.path.join(work, "srv.pem"), os.path.join(work, "srv.key")
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days",
        "2", "-subj", "/CN=Face CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign,cRLSign")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert + ".csr", "-subj",
        "/CN=localhost")
with open(cert + ".ext", "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
openssl("x509", "-req", "-in", cert + ".csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", cert + ".ext")

port_file = os.path.join(work, "service.port")
more_interface = os.path.join(work, "more-interface.json")
service = subprocess.Popen(["/usr/bin/python3", os.path.join(peers, "fake_service.py"),
                            "--port-file", port_file, "--record", os.path.join(work, "record"),
                            "--cert", cert, "--key", key, "--more-interface", more_interface],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while not os.path.exists(port_file):
        assert service.poll() is None, "the fake service ended"
        time.sleep(0.05)
    url = "https://127.0.0.1:%s" % open(port_file).read()

    remote = JSONRPCBackend(url, caCertFile=ca, verify="strict_check", connect_timeout=5)
    assert remote.hostname == "127.0.0.1", remote.hostname
    names = [m["name"] for m in remote.backend_getInterface() if "name" in m]
    assert "host_getObjects" in names and "echo_abc" in names, names
    assert remote.echo_abc(1, c=9) == [1, 5, 9]
    hosts = remote.host_getObjects()
    assert [h.id for h in hosts] == ["client0.example.org", "client1.example.org",
                                     "client2.example.org"], hosts

    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(10)
    targets = {"192.0.2.0/24": {"127.0.0.1": [receiver.getsockname()[1]]}}
    layer = HostControlBackend(remote, broadcastAddresses=targets, caCertFile=ca)
    # The fake service answers every host it has, whatever the filter.
    assert layer.hostControl_start([]) == {
        "client%d.example.org" % i: {"result": "sent", "error": None} for i in range(3)}
    packets = sorted(receiver.recv(2048) for _ in range(3))
    assert packets == [b"\xff" * 6 + bytes.fromhex("0011223344%02x" % i) * 16
                       for i in range(3)], [p.hex() for p in packets]

    # Made unconnected, connected later; a method the service publishes only at a later
    # connection becomes callable although the backend was called before.
    late = JSONRPCBackend(url, caCertFile=ca, verify="strict_check", connectOnInit=False)
    assert isinstance(fails(getattr, late, "echo_abc"), AttributeError)
    late.connect()
    assert late.echo_abc(1) == [1, 5, 6]
    assert isinstance(fails(getattr, late, "echo_late"), AttributeError)
    with open(more_interface, "w") as f:
        json.dump([{"name": "echo_late", "params": ["x"], "args": ["self", "x"], "varargs": None,
                    "keywords": None, "defaults": None}], f)
    late.connect()
    assert late.echo_late(x=7) == [7]
    assert "echo_late" in dir(late)
    late.backend_exit()

    # The manager hands out its dispatcher's remote backend, which lives as long as it is held.
    confs = os.path.join(work, "backends")
    os.mkdir(confs)
    with open(os.path.join(confs, "jsonrpc.conf"), "w") as f:
        f.write("module = 'JSONRPC'\nconfig = %r\n" % {
            "address": url, "caCertFile": ca, "verify": "strict_check"})
    with open(os.path.join(confs, "dispatch.conf"), "w") as f:
        f.write(".* : jsonrpc\n")
    manager = BackendManager(dispatchConfigFile=os.path.join(confs, "dispatch.conf"),
                             backendConfigDir=confs, extensionConfigDir="",
                             hostControlBackend=False, hostControlSafeBackend=False)
    dispatched = manager.get_jsonrpc_backend()
    del manager
    assert dispatched.echo_abc(2) == [2, 5, 6]
    del dispatched

    safe = HostControlSafeBackend(remote, caCertFile=ca)
    error = fails(safe.hostControlSafe_reboot, [])
    assert str(error) == "Backend missing data error: No matching host ids found", error
    error = fails(HostControlBackend, remote, broadcastAddresses={"10.1.2.3/8": {}})
    assert isinstance(error, ValueError) and "has host bits set" in str(error), error
    remote.backend_exit()
finally:
    service.kill()
    service.wait()
print("remote face ok")
