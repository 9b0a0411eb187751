# The object model and the coercions under their legacy names, from a script.
import json

from VEMO import Object, Types
from VEMO.Object import (BaseObject, Host, LocalbootProduct, OBJECT_CLASSES, VemoClient,
                         ProductOnClient)

# The class tree follows the registry.
assert len(OBJECT_CLASSES) == 41, len(OBJECT_CLASSES)
assert issubclass(VemoClient, Host) and issubclass(Host, BaseObject)
client = VemoClient("client1.domain.test", hardwareAddress="00-11-22-AA-BB-CC")
assert isinstance(client, Host) and client.getType() == "VemoClient"
assert client.getId() == "client1.domain.test" and client.id == "client1.domain.test"
assert client.getHardwareAddress() == "00:11:22:aa:bb:cc", client.getHardwareAddress()
try:
    client.setId("not a host id")
    raise AssertionError("no error")
except ValueError as e:
    assert "Bad fqdn" in str(e) or "not a host id" in str(e), str(e)
try:
    VemoClient()
    raise AssertionError("no error")
except TypeError:
    pass

hash_form = client.to_hash()
assert hash_form["type"] == "VemoClient" and hash_form["id"] == "client1.domain.test"
again = Host.fromHash(hash_form)
assert type(again) is VemoClient and again == client and hash(again) == hash(client)
assert not Object.objectsDiffer(client, again)
again.setDescription("changed")
assert Object.objectsDiffer(client, again)
assert not Object.objectsDiffer(client, again, ["description"])

# Serialised forms and JSON, with objects inside lists.
serial = Object.serialize([client])
assert serial[0]["ident"] == "client1.domain.test", serial
back = Object.deserialize(serial)
assert isinstance(back[0], VemoClient) and back[0] == client
text = Object.to_json(client)
assert json.loads(text)["type"] == "VemoClient"
assert Object.from_json(text) == client

product = LocalbootProduct("prod1", "1.0", "2")
product.setDefaults()
assert product.getName() == "" and product.getPriority() == 0, product.to_hash()
assert Object.mandatoryConstructorArgs(ProductOnClient) == \
    ["productId", "productType", "clientId"], Object.mandatoryConstructorArgs(ProductOnClient)
assert Object.getIdentAttributes(Host) == Object.get_ident_attributes("Host")
assert Object.getBackendMethodPrefix(VemoClient) == "host"
clone = client.clone()
assert clone == client and clone is not client

# Coercions.
assert Types.forceInt("42") == 42 and Types.forceBool("YES") is True
assert Types.forceUnicodeList(("a", 1)) == ["a", "1"]
assert Types.forceHostId("Client1.Domain.Test") == "client1.domain.test"
try:
    Types.forceInt("x")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e).startswith("Bad int value 'x'"), str(e)
made = Types.forceObjectClass(hash_form, Host)
assert isinstance(made, VemoClient)
assert Types.forceObjectClassList([client, hash_form], Host) == [client, client]
wanted = ["forceActionRequest", "forceFqdn", "forceHardwareAddress", "forceOct",
          "forceProductId", "forceUnicodeLower", "forceUniqueList", "forceUrl", "forceTime"]
missing = [name for name in wanted if not hasattr(Types, name)]
assert not missing, missing


# The record wrapper: listed attributes from the keyword arguments, typed ones coerced (the
# underscored one beside the argument's own name), defaults other than None kept, then __init__.
@Types.args("name", _port=Types.forceInt)
class Endpoint:
    name = "default"

    def __init__(self, **kwargs):
        self.initialised = self._port


point = Endpoint(name=None, port="8080", extra=1)
assert point.name == "default" and point._port == 8080 and point.port == "8080"
assert point.extra == 1 and point.initialised == 8080
bare = Endpoint()
assert bare._port is None and bare.name == "default"
try:
    Endpoint(port="eighty")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e).startswith("Bad int value 'eighty'"), str(e)

# The hardware classes take their attribute tables from the audit configuration.
from VEMO.Object import AuditHardware, AuditHardwareOnHost  # noqa: E402

hardware_config = [{"Class": {"Vemo": "COMPUTER_SYSTEM", "Type": "STRUCTURAL"},
                    "Values": [{"Vemo": "name", "Type": "varchar(5)", "Scope": "g"},
                               {"Vemo": "serial", "Type": "varchar(20)", "Scope": "i"},
                               {"Vemo": "memory", "Type": "bigint", "Scope": "g"}]}]
AuditHardware.setHardwareConfig(hardware_config)
AuditHardwareOnHost.setHardwareConfig(hardware_config)
device = AuditHardware(hardwareClass="COMPUTER_SYSTEM", name=" abcdefg ", memory="12",
                       serial="x", other=1)
assert device.toHash() == {"type": "AuditHardware", "hardwareClass": "COMPUTER_SYSTEM",
                           "name": "abcde", "memory": 12}, device.toHash()
seen = AuditHardwareOnHost(hardwareClass="COMPUTER_SYSTEM", hostId="c1.example.org",
                           serial="s1", other=1)
assert seen.serial == "s1" and seen.name is None and not hasattr(seen, "other"), seen.toHash()
print("object face ok")
