// The server's Python face, from a script run by vemo-script: packets checked against their wire
// bytes, the parsers' ranges, confined files, netascii over Python file objects, and a server
// started and stopped from Python that a raw UDP client reads a file from.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace sys = vemocommon::system;

const char* const FACE_SCRIPT = R"PY(
import io, os, socket, struct
import tftpsrv
from tftpsrv.exceptions import (TftpsrvError, ProtocolException, UnacknowledgedOption,
                                BadRequest, BadPacketType)
from tftpsrv.tftp_packet import (BaseTFTPPacket, TFTPPacketFactory, TFTPRequestPacket,
                                 TFTPDatPacket, TFTPAckPacket, TFTPErrPacket, TFTPOckPacket)
from tftpsrv.tftp_parsing import (parse_req, validate_req, blksize_parser, timeout_parser,
                                  tsize_parser, windowsize_parser, text_to_bytes)
from tftpsrv.file_io import sanitize_fname, FileReader, FileWriter
from tftpsrv.netascii import Netascii
from tftpsrv.server import TFTPServer, supported_opts, default_opts


def raises(kind, call, text=None):
    try:
        call()
    except kind as e:
        assert text is None or str(e) == text, str(e)
        return e
    raise AssertionError(f"no {kind.__name__}")


assert tftpsrv.__version__ == "1.3.0"
assert all(issubclass(k, TftpsrvError) for k in
           (ProtocolException, UnacknowledgedOption, BadRequest, BadPacketType))
assert BaseTFTPPacket.pkt_types[6] == "OCK" and BaseTFTPPacket.pkt_types["WRQ"] == 2
assert default_opts == {b"timeout": 0.5, b"conn_timeout": 5.0, b"blksize": 512, b"windowsize": 1}

# packets, against the bytes the wire carries
factory = TFTPPacketFactory(supported_opts)
assert TFTPPacketFactory.err_file_not_found().to_bytes() == b"\x00\x05\x00\x01File not found\x00"
assert TFTPPacketFactory.err_unknown_tid().code == 5
oack = factory.create_packet("OCK", r_opts={b"blksize": 1024, "tsize": 2048})
assert oack.is_ock() and oack.to_bytes() == b"\x00\x06blksize\x001024\x00tsize\x002048\x00"
assert factory.create_packet("ACK", block_no=65535).to_bytes() == b"\x00\x04\xff\xff"
raises(BadPacketType, lambda: factory.create_packet("XYZ"), 'Unknown packet type - "XYZ"')
raises(TypeError, lambda: factory.create_packet("ACK", block=1))
rrq = factory.from_bytes(b"\x00\x01a\x00\x00octet\x00blksize\x0065535\x00BLKSIZE\x00512\x00"
                         b"timeout\x002.5\x00windowsize\x000\x00tsize\x00")
assert isinstance(rrq, TFTPRequestPacket) and rrq.is_rrq() and not rrq.is_wrq()
assert (rrq.fname, rrq.mode) == (b"a", b"octet")
assert list(rrq.r_opts.items()) == [(b"blksize", 65464), (b"timeout", 2.5)], rrq.r_opts
assert rrq.to_bytes() == b"\x00\x01a\x00octet\x00blksize\x0065464\x00timeout\x002.5\x00"
err = factory.from_bytes(b"\x00\x05\x00\x02boom\x00")
assert isinstance(err, TFTPErrPacket) and (err.code, err.msg) == (2, b"boom\x00")
dat = factory.from_bytes(b"\x00\x03\xff\xfexyz")
assert isinstance(dat, TFTPDatPacket) and dat.data == b"xyz" and dat.size() == 7
assert dat.is_correct_sequence(65534) and not dat.is_correct_sequence(65535)
assert isinstance(factory.from_bytes(b"\x00\x04\x00"), TFTPAckPacket)
raises(BadPacketType, lambda: factory.from_bytes(b"\x00\x07"),
       "Cannot create packet from raw bytes, unknown packet type.")
raises(BadRequest, lambda: factory.from_bytes(b"\x00\x01lonely\x00"),
       "Could not parse request: b'lonely\\x00'")
raises(ValueError, lambda: factory.from_bytes(b"\x00\x02\xc3\xa9\x00octet\x00"))
assert BaseTFTPPacket.pack_short(258) == b"\x01\x02" and BaseTFTPPacket.unpack_short(b"\x01\x02") == 258
raises(ValueError, lambda: BaseTFTPPacket.pack_short(65536))

# requests and options
assert parse_req(b"f\x00octet\x00tsize\x001\x00blksize\x00600\x00tsize\x002\x00windowsize\x00") == \
    (b"f", b"octet", {b"tsize": b"2", b"blksize": b"600"})
assert list(parse_req(b"f\x00octet\x00tsize\x001\x00blksize\x00600\x00tsize\x002\x00")[2]) == \
    [b"tsize", b"blksize"]
assert validate_req(b"f", b"netascii", {b"blksize": b"x", b"timeout": b"5"}, supported_opts) == \
    ("f", b"netascii", {b"timeout": 5})
assert validate_req(b"f", b"octet", {b"blksize": b"600"}) == ("f", b"octet", {})
for parser, value, kept in [(blksize_parser, b"8", 8), (blksize_parser, "65535", 65464),
                            (timeout_parser, b"255", 255), (timeout_parser, b"2.5", 2.5),
                            (tsize_parser, b"0", 0), (windowsize_parser, b"70000", 65535)]:
    assert parser(value) == kept, (parser, value)
for parser, value in [(blksize_parser, b"7"), (timeout_parser, b"0"), (timeout_parser, b"256"),
                      (timeout_parser, b"nan"), (timeout_parser, b"inf"), (windowsize_parser, b"0")]:
    raises(UnacknowledgedOption, lambda: parser(value))
raises(UnacknowledgedOption, lambda: blksize_parser(b"4"),
       'Requested blksize "4" below RFC-spec limit (8)')
raises(ValueError, lambda: tsize_parser(b"ten"))
assert text_to_bytes("abc") == b"abc" and text_to_bytes(b"\xff") == b"\xff"
raises(ValueError, lambda: text_to_bytes("\u00e9"))

# files, below the working directory
root = os.getcwd()
with open("f", "wb") as out:
    out.write(b"x" * 700)
assert sanitize_fname(b"../../f") == os.path.join(root, "f")
assert sanitize_fname(b".profile") == os.path.join(root, "profile")
raises(FileNotFoundError, lambda: sanitize_fname(b"a/../../x"))
reader = FileReader(b"f", 512)
assert reader.file_size() == 700 and not reader.finished
assert len(reader.read_chunk()) == 512 and len(reader.read_chunk()) == 188 and reader.finished
assert reader.read_chunk() == b""
raises(FileNotFoundError, lambda: FileReader(b"missing", 512))
raises(FileNotFoundError, lambda: FileReader(b"../../../etc/passwd"))
writer = FileWriter(b"up", 4)
assert writer.write_chunk(b"abcd") == 4 and not os.path.exists("up")
writer.write_chunk(b"e")
assert open("up", "rb").read() == b"abcde"
raises(FileExistsError, lambda: FileWriter(b"up", 4))
early = FileWriter(b"early", 4)
early.write_chunk(b"abcd")
del early
assert sorted(os.listdir(".")) == ["check.py", "f", "up"], os.listdir(".")

# netascii over Python file objects
lines = Netascii(io.BytesIO(b"a\nb"))
assert lines.read(512) == b"a\r\nb" and lines.read(512) == b""
stored = io.BytesIO()
wire = Netascii(stored)
for chunk in (b"x\r", b"\nY\r", b"\x00z"):
    wire.write(chunk)
assert stored.getvalue() == b"x\nY\rz", stored.getvalue()
assert not wire.closed
wire.close()
assert wire.closed and stored.closed
with open("lf.txt", "wb") as out:
    out.write(b"\n" * 512)
ascii_reader = FileReader(b"lf.txt", 512, b"netascii")
assert [len(ascii_reader.read_chunk()) for _ in range(3)] == [512, 512, 0]
assert ascii_reader.file_size() == 512

# a server started and stopped from Python, read from by a raw UDP client
server = TFTPServer("127.0.0.1", 0, {b"timeout": 0.5, b"conn_timeout": 3.0})
port = server.port
assert port != 0 and not server.serving
with server:
    assert server.serving
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(30)
    client.sendto(b"\x00\x01../f\x00octet\x00", ("127.0.0.1", port))
    received = b""
    block = 1
    while True:
        packet, source = client.recvfrom(1024)
        assert source[1] != port, "transfers answer from a port of their own"
        assert packet[:4] == struct.pack("!HH", 3, block), packet[:4]
        received += packet[4:]
        client.sendto(struct.pack("!HH", 4, block), source)
        if len(packet) - 4 < 512:
            break
        block += 1
    assert received == b"x" * 700 and block == 2
    client.sendto(b"\x00\x01nothing\x00octet\x00", ("127.0.0.1", port))
    packet, _ = client.recvfrom(1024)
    assert packet == b"\x00\x05\x00\x01File not found\x00", packet
server.stop()
assert not server.serving
raises(ValueError, server.start)
# the listening port was given back
again = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
again.bind(("127.0.0.1", port))
again.close()
raises(OSError, lambda: TFTPServer("not an address", 0))
print("ok")
)PY";

// A plugin inside the agent runs from "/": the server serves only the directory it was given (or
// the working directory when it was made) and never the file system root.
const char* const ROOT_SCRIPT = R"PY(
import os, socket, sys
from tftpsrv.server import TFTPServer

here = os.getcwd()
os.mkdir("served")
with open("served/f", "wb") as out:
    out.write(b"served")
os.symlink("/etc", "served/etc_link")


def refused(make):
    try:
        make()
    except ValueError as e:
        assert "file system root" in str(e), str(e)
        return
    raise AssertionError("served the file system root")


refused(lambda: TFTPServer("127.0.0.1", 0, root="/"))
refused(lambda: TFTPServer("127.0.0.1", 0, root=b"/usr/.."))
os.chdir("/")
refused(lambda: TFTPServer("127.0.0.1", 0))
os.chdir(here)


def get(port, name):
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(30)
    c.sendto(b"\x00\x01" + name + b"\x00octet\x00", ("127.0.0.1", port))
    return c.recvfrom(1024)[0]


for server in (TFTPServer("127.0.0.1", 0, root=os.path.join(here, "served")),
               TFTPServer("127.0.0.1", 0, root=os.path.join(here, "served").encode())):
    with server:
        os.chdir("/")  # the working directory moves on; the served directory stays
        assert get(server.port, b"f") == b"\x00\x03\x00\x01served"
        assert get(server.port, b"etc/hostname") == b"\x00\x05\x00\x01File not found\x00"
        assert get(server.port, b"etc_link/hostname") == b"\x00\x05\x00\x01File not found\x00"
        os.chdir(here)
os.chdir("served")
with TFTPServer("127.0.0.1", 0) as server:  # the working directory when it was made
    os.chdir(here)
    assert get(server.port, b"f") == b"\x00\x03\x00\x01served"
print("ok")
)PY";

void run_face_script(const char* script) {
  support::TempDir dir{"tftpsrv-python"};
  support::write_file(dir / "check.py", script);
  sys::RunOptions options;
  options.input = "";
  options.timeout = 120;
  options.cwd = dir.path().string();
  auto env = vemocommon::utils::environment_snapshot();
  env["TMPDIR"] = dir.path().string();
  options.env = env;
  const auto result = sys::run(
      {std::string(VEMO_BINARY_DIR) + "/bin/vemo-script", "run", (dir / "check.py").string()},
      options);
  EXPECT_EQ(result.returncode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ok\n") << result.err;
}

TEST(TftpsrvPythonFace, ScriptUsesPacketsParsersFilesNetasciiAndServer) {
  run_face_script(FACE_SCRIPT);
}

TEST(TftpsrvPythonFace, ServerKeepsToItsRootAndRefusesTheFileSystemRoot) {
  run_face_script(ROOT_SCRIPT);
}

}  // namespace
