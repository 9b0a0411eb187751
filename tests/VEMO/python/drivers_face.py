# Driver description files, driver integration and WIM facts from a script: records as dicts,
# errors as Python sees them, and a backend written in Python.
import os
import subprocess

from VEMO.Util.File import InfFile, PciidsFile, TxtSetupOemFile, UsbidsFile
from VEMO.Util.Message import MessageSubject
from VEMO.Util.Repository import FileRepository
from VEMO.Util.WIM import parseWIM, writeImageInformation
from VEMO.Util.WindowsDrivers import (getOemPnpDriversPath, integrateAdditionalWindowsDrivers,
                                      integrateWindowsDrivers, integrateWindowsHardwareDrivers,
                                      searchWindowsDrivers)
from vemocommon.objects import ProductProperty

WORK = os.environ["WORK"]


def put(rel, text):
    path = os.path.join(WORK, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)
    return path


INF = ("[Version]\r\nClass=%C%\r\n[Manufacturer]\r\nM=Models\r\n[Models]\r\n"
       "D = I, PCI\\VEN_8086&DEV_1E03\r\nD = I, USB\\VID_046d&PID_c52b\r\n"
       "[Strings]\r\nC=\"Net Adapters\"\r\n")
inf = InfFile(put("drv/pciids/8086/1E03/n.inf", INF))
assert [(d["type"], d["vendor"], d["device"], d["class"]) for d in inf.getDevices()] == [
    ("PCI", "8086", "1E03", "Net Adapters"), ("USB", "046D", "C52B", "Net Adapters")]
assert inf.isDeviceKnown("8086", "1e03") and not inf.isDeviceKnown("8086", "zz")

ids = PciidsFile(put("pci.ids", "8086  Example Corp # c\n\t1e03  Dev\n\t\t1028 0001  Sub\n"))
assert (ids.getVendor("8086"), ids.getDevice("8086", "1E03")) == ("Example Corp", "Dev")
assert ids.getSubDevice("8086", "1e03", "1028", "0001") == "Sub"
assert ids.getVendor("ABCD") is None and UsbidsFile is PciidsFile
try:
    ids.getVendor("zz")
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Bad hardware vendor id 'ZZ'", e

oem = TxtSetupOemFile(put("t.oem", "[Disks]\r\nd = \"D\", \\t, \\x\r\n[scsi]\r\nc = \"Ctl\"\r\n"
                          "[Files.SCSI.c]\r\ndriver = d, c.sys\r\n"
                          "[HardwareIds.scsi.c]\r\nid = \"PCI\\VEN_1000&DEV_0001\", \"c\"\r\n"))
assert oem.getDevice("1000", "0001")["componentName"] == "scsi"
assert oem.getFilesForDevice("1000", "0001") == ["x/c.sys"]
assert oem.getComponentOptionsForDevice("1000", "0001")["description"] == "Ctl"
oem.generate()
assert b"[Files.scsi.c]\r\ndriver = d, c.sys\r\n" in open(os.path.join(WORK, "t.oem"), "rb").read()

hardware = [{"hardwareClass": "PCI_DEVICE", "vendorId": "8086", "deviceId": "1E03",
             "name": "n"}]
found = searchWindowsDrivers(os.path.join(WORK, "drv"), hardware)
assert found[0]["directory"] == os.path.join(WORK, "drv/pciids/8086/1E03"), found
dst = os.path.join(WORK, "dst")
done = integrateWindowsHardwareDrivers(os.path.join(WORK, "drv"), dst, hardware)
assert [d["driverNumber"] for d in done] == [1] and os.listdir(dst) == ["1"]
assert integrateWindowsHardwareDrivers(os.path.join(WORK, "drv"), dst, hardware) == []
subject = MessageSubject("drivers")
assert integrateAdditionalWindowsDrivers(os.path.join(WORK, "drv"), dst, "../../etc",
                                         messageSubject=subject) == []
assert subject.getMessage() == "Additional drivers dir '%s' refused" % os.path.join(
    WORK, "drv", "../../etc"), subject.getMessage()
assert getOemPnpDriversPath(dst, WORK) == "dst\\1"

# A driver tree in a repository: its paths are the repository's, never the local ones (the
# working directory is WORK, where "drivers" does not exist), and the destination is local.
put("repo/drivers/pciids/8086/1E03/n.inf", INF)
put("repo/drivers/pciids/8086/1E03/n.sys", "sys")
put("repo/drivers/usbids/046D/C52B/WINDOWS_BUILDIN", "")
put("repo/drivers/byAudit/Acme Inc_/book 5/b.inf", INF.replace("1E03", "0BEE"))
repo = FileRepository("file://" + os.path.join(WORK, "repo"))
usb = {"hardwareClass": "USB_DEVICE", "vendorId": "046D", "deviceId": "C52B", "name": "k"}
found = searchWindowsDrivers("drivers", hardware + [usb], srcRepository=repo)
assert [(f["directory"], f["buildin"]) for f in found] == [
    ("drivers/pciids/8086/1E03", False), (None, True)], found
assert searchWindowsDrivers("drivers", hardware) == []
rdst = os.path.join(WORK, "rdst")
done = integrateWindowsHardwareDrivers("drivers", rdst, hardware + [usb], srcRepository=repo)
assert [(d["driverNumber"], d["infFile"]) for d in done] == [(1, os.path.join(rdst, "1/n.inf"))]
assert sorted(os.listdir(os.path.join(rdst, "1"))) == ["n.inf", "n.sys"]
# the INF file was read from a local copy that is gone afterwards
assert not done[0]["devices"][0]["path"].startswith(os.path.join(WORK, "repo")), done
assert not os.path.exists(done[0]["devices"][0]["path"]), done
assert integrateWindowsHardwareDrivers("drivers", rdst, hardware, srcRepository=repo) == []
computer = {"hardwareClass": "COMPUTER_SYSTEM", "vendor": "Acme Inc.", "model": "Book 5 (AB12)",
            "sku": "AB12"}
done = integrateAdditionalWindowsDrivers("drivers", rdst, "", srcRepository=repo,
                                         auditHardwareOnHosts=[computer])
assert [(d["driverNumber"], d["devices"][0]["device"]) for d in done] == [(2, "0BEE")], done
done = integrateWindowsDrivers(["drivers/pciids/8086", "drivers/none"], rdst, srcRepository=repo)
assert [d["directory"] for d in done] == [os.path.join(rdst, "3")], done
assert os.path.isfile(os.path.join(rdst, "3/1E03/n.sys"))
for call, args in [(searchWindowsDrivers, ("drivers", hardware)),
                   (integrateWindowsDrivers, (["drivers"], rdst)),
                   (integrateWindowsHardwareDrivers, ("drivers", rdst, hardware)),
                   (integrateAdditionalWindowsDrivers, ("drivers", rdst, "x"))]:
    try:
        call(*args, srcRepository=os.path.join(WORK, "repo"))
        raise AssertionError("no error")
    except TypeError as e:
        assert str(e) == "Not a repository: %s" % os.path.join(WORK, "repo"), e

img = os.path.join(WORK, "img")
put("img/a.txt", "a")
wim = os.path.join(WORK, "x.wim")
subprocess.run(["wimlib-imagex", "capture", img, wim, "Img1"], check=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["wimlib-imagex", "append", img, wim, "Img2"], check=True,
               stdout=subprocess.DEVNULL)
assert [i["name"] for i in parseWIM(wim)] == ["Img1", "Img2"]
try:
    parseWIM(os.path.join(WORK, "none.wim"))
    raise AssertionError("no error")
except FileNotFoundError as e:
    assert str(e).endswith("none.wim' not found!"), e


class Backend:
    def __init__(self):
        self.stored = {"imagename": ProductProperty("win10", "1.0", "1", "imagename",
                                                    possibleValues=["old"],
                                                    defaultValues=["old"])}

    def productProperty_getObjects(self, attributes, **filter):
        return [p for p in self.stored.values()
                if all(getattr(p, k) == v for k, v in filter.items())]

    def productProperty_updateObject(self, prop):
        self.stored[prop.propertyId] = prop

    def productOnDepot_getObjects(self, attributes, **filter):
        return []


backend = Backend()
writeImageInformation(backend, "win10", ["Img1", "Img2"])
assert backend.stored["imagename"].possibleValues == ["Img1", "Img2"]
assert backend.stored["imagename"].defaultValues == ["Img1"]

print("drivers face ok")
