# The dhcpd.conf model, the distribution facts and the POSIX service look-ups from a script: a
# host added into its subnet and written, a refused value, items that outlive their tree, the
# model built by hand, and the names the facade publishes.
import os

import VEMO.System
from VEMO.System import Distribution, getServiceNames, locateDHCPDConfig
from VEMO.System.Posix import grant_session_access
from VEMO.Util.File import (DHCPDConf_Block, DHCPDConf_GlobalBlock, DHCPDConf_Option,
                            DHCPDConf_Parameter, DHCPDConfFile)
from vemocommon.exceptions import BackendBadValueError, BackendMissingDataError

WORK = os.environ["WORK"]
path = os.path.join(WORK, "dhcpd.conf")
with open(path, "w") as f:
    f.write("option domain-name \"it's.example\";\n"
            "subnet 10.1.2.0 netmask 255.255.255.0 {\n  next-server 10.1.2.5;\n}\n"
            "host other { hardware ethernet 00:00:00:00:00:01; fixed-address 10.1.2.9; }\n")

conf = DHCPDConfFile(path)
conf.addHost("PC1", "00-11-22-33-44-55", "10.1.2.3", "10.1.2.3",
             {"next-server": "10.1.2.5", "ping-check": "yes"})
assert conf.getHost("pc1") == {"fixed-address": "10.1.2.3",
                               "hardware": "ethernet 00:11:22:33:44:55",
                               "ping-check": True}, conf.getHost("pc1")
try:
    conf.addHost("pc2", "00:11:22:33:44:66", "10.1.2.4", "10.1.2.4",
                 {"filename": 'x"; next-server 6.6.6.6'})
    raise AssertionError("no error")
except BackendBadValueError:
    pass
try:
    conf.addHost("pc2", "00:00:00:00:00:01", "10.1.2.4", "10.1.2.4")
    raise AssertionError("no error")
except BackendBadValueError as e:
    assert "Host 'other' uses the same hardware ethernet address" in str(e), str(e)
conf.generate()
text = open(path).read()
assert ("subnet 10.1.2.0 netmask 255.255.255.0 {\n\tnext-server 10.1.2.5;\n\thost pc1 {\n"
        "\t\tfixed-address 10.1.2.3;\n\t\thardware ethernet 00:11:22:33:44:55;\n"
        "\t\tping-check on;\n\t}\n}\n") in text, text
assert text.count("host ") == 2, text

# Items keep their subclass and outlive the file object; the parent reads None once gone.
subnet = conf.getGlobalBlock().getBlocks("subnet")[0]
host = subnet.getBlocks("host")[0]
assert isinstance(host, DHCPDConf_Block) and host.settings == ["host", "pc1"]
params = host.getParameters("global")
assert [type(p).__name__ for p in params[:2]] == ["DHCPDConf_Parameter"] * 2
assert host.getParameters_hash("global")["next-server"] == "10.1.2.5"
del conf, subnet
assert host.parentBlock is None
assert params[0].key == "fixed-address" and str(params[0]) == "<DHCPDConf_Parameter(-1, -1)>"

# The model by hand.
root = DHCPDConf_GlobalBlock()
group = DHCPDConf_Block(-1, root, "group", ["group"])
root.addComponent(group)
group.addComponent(DHCPDConf_Parameter(-1, group, "filename", "pxelinux.0"))
group.addComponent(DHCPDConf_Option(-1, group, "domain-name", "example.org"))
assert root.asText() == ('group {\n\tfilename "pxelinux.0";\n'
                         '\toption domain-name "example.org";\n}\n'), repr(root.asText())
try:
    root.removeComponent(DHCPDConf_Parameter(-1, root, "x", "y"))
    raise AssertionError("no error")
except BackendMissingDataError as e:
    assert "Component '<DHCPDConf_Parameter(-1, -1)>' not found" in str(e), str(e)

d = Distribution(("Ubuntu ", "22.04", "jammy"))
assert d.distribution == "Ubuntu" and d.version == (22, 4) and str(d) == "Ubuntu 22.04 jammy"
assert repr(d) == "Distribution(distribution_information=('Ubuntu', '22.04', 'jammy'))"
assert getServiceNames(["ssh.service enabled", "getty@.service enabled"]) == {"ssh", "getty@"}
assert locateDHCPDConfig("/none/dhcpd.conf") in ("/none/dhcpd.conf", "/etc/dhcp/dhcpd.conf",
                                                 "/etc/dhcpd.conf", "/etc/dhcp3/dhcpd.conf")
assert not hasattr(VEMO.System, "grant_session_access")
try:
    grant_session_access("nobody", ":4711")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Session :4711 not found", str(e)
print("dhcp face ok")
