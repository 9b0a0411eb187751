// The TFTP server as Python sees it (`_vemo.tftpsrv`): packets and their factory, request and
// option parsing, confined file access, netascii and a server that runs on a thread of its own,
// under the facades of the package `tftpsrv`. Option maps are dicts keyed by the option name
// bytes, in request order; names, modes, data and messages are bytes as on the wire.
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/file_io.hpp"
#include "tftpsrv/netascii.hpp"
#include "tftpsrv/protocols.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "tftpsrv/tftp_parsing.hpp"
#include "tftpsrv/version.hpp"
#include "vemocommon/python/module.hpp"

namespace tftpsrv::python {

namespace py = pybind11;

namespace {

void translate_tftpsrv_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const TftpsrvError& e) {
    py::object cls = py::module_::import("tftpsrv.exceptions").attr(e.class_name());
    PyErr_SetString(cls.ptr(), e.what());
  }
}

// Bytes or text (ASCII) as the byte string the C++ side takes.
std::string bytes_of(py::handle value) {
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  if (py::isinstance<py::str>(value)) return text_to_bytes(value.cast<std::string>());
  throw py::type_error("expected bytes or str, got " +
                       py::str(py::type::handle_of(value)).cast<std::string>());
}

py::bytes to_bytes(std::string_view bytes) { return py::bytes(bytes.data(), bytes.size()); }

py::object option_value_to_python(const OptionValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return py::int_(*i);
  return py::float_(std::get<double>(value));
}

py::dict options_to_python(const OptionMap& options) {
  py::dict out;
  for (const auto& [name, value] : options) out[to_bytes(name)] = option_value_to_python(value);
  return out;
}

OptionMap options_from_python(py::handle object) {
  OptionMap out;
  if (object.is_none()) return out;
  for (auto [name, value] : object.cast<py::dict>()) {
    // bool is an int to Python; the wire knows only numbers
    if (py::isinstance<py::float_>(value))
      out.set(bytes_of(name), value.cast<double>());
    else if (py::isinstance<py::int_>(value))
      out.set(bytes_of(name), value.cast<int64_t>());
    else
      throw py::type_error("option values are numbers");
  }
  return out;
}

py::dict raw_options_to_python(const RawOptions& options) {
  py::dict out;
  for (const auto& [name, value] : options) out[to_bytes(name)] = to_bytes(value);
  return out;
}

RawOptions raw_options_from_python(py::handle object) {
  RawOptions out;
  for (auto [name, value] : object.cast<py::dict>()) out.set(bytes_of(name), bytes_of(value));
  return out;
}

OptionParser parser_of(py::handle name) {
  const std::string wanted = bytes_of(name);
  for (const auto& [option, parser] : all_supported_options())
    if (option == wanted) return parser;
  throw py::value_error("unsupported option " + wanted);
}

// Supported options given as an iterable of names (or a dict keyed by them): the server's own
// parsers; a Python parser cannot stand in for them.
SupportedOptions supported_from_python(py::handle object) {
  SupportedOptions out;
  if (object.is_none()) return out;
  for (py::handle name : object) out.emplace_back(bytes_of(name), parser_of(name));
  return out;
}

py::object parse_option(OptionValue (*parser)(std::string_view), py::handle value) {
  return option_value_to_python(parser(bytes_of(value)));
}

// A Python file object opened for bytes as Netascii wraps it. Called from Python, so the GIL
// is held throughout.
class PythonByteFile : public ByteFile {
 public:
  explicit PythonByteFile(py::object file) : file_(std::move(file)) {}
  std::string read(std::size_t size) override {
    return file_.attr("read")(size).cast<std::string>();
  }
  std::size_t write(std::string_view data) override {
    py::object written = file_.attr("write")(to_bytes(data));
    return written.is_none() ? data.size() : written.cast<std::size_t>();
  }
  void close() override { file_.attr("close")(); }
  bool closed() const override { return file_.attr("closed").cast<bool>(); }
  void flush() override { file_.attr("flush")(); }

 private:
  py::object file_;
};

// The server on a thread of its own: start() returns once it listens, stop() waits for the
// thread. Serves `root`, by default the working directory of the process when it is made (a
// plugin's later change of directory moves nothing).
class ServerThread {
 public:
  ServerThread(const std::string& host, uint16_t port, py::handle extra_opts, py::handle root)
      : server_(host, port, options_from_python(extra_opts), settings_of(root)) {}
  ~ServerThread() {
    py::gil_scoped_release release;
    stop();
  }
  void start() {
    std::lock_guard guard(lock_);
    if (thread_.joinable()) throw py::value_error("the server is running already");
    if (stopped_) throw py::value_error("a stopped server cannot start again");
    thread_ = std::thread([this] { server_.run(); });
  }
  void stop() {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool serving() {
    std::lock_guard guard(lock_);
    return thread_.joinable() && !stopped_;
  }
  const TFTPServer& server() const { return server_; }

 private:
  static ServerSettings settings_of(py::handle root) {
    ServerSettings settings;
    if (root.is_none()) {
      settings.root = std::filesystem::current_path();
    } else {
      // str, bytes or a path object, as os.fspath takes them
      py::object path = py::module_::import("os").attr("fsencode")(root);
      settings.root = std::filesystem::path(path.cast<std::string>());
    }
    return settings;
  }

  TFTPServer server_;
  std::mutex lock_;
  std::thread thread_;
  bool stopped_ = false;
};

void init_tftpsrv(py::module_& m) {
  m.attr("VERSION") = VERSION;
  py::register_exception_translator(&translate_tftpsrv_error);

  // packets
  py::class_<BaseTFTPPacket> base(m, "BaseTFTPPacket",
                                  "A TFTP packet: its type, wire form and size.");
  py::dict pkt_types;
  for (uint16_t opcode = 1; opcode <= 6; ++opcode) {
    const std::string name = *BaseTFTPPacket::type_name_of(opcode);
    pkt_types[py::int_(opcode)] = py::str(name);
    pkt_types[py::str(name)] = py::int_(opcode);
  }
  base.attr("pkt_types") = pkt_types;
  base.def_property_readonly("pkt_type", &BaseTFTPPacket::pkt_type,
                             "The packet's type name (RRQ, WRQ, DAT, ACK, ERR, OCK).")
      .def(
          "to_bytes", [](const BaseTFTPPacket& p) { return to_bytes(p.to_bytes()); },
          "The packet's wire form.")
      .def("is_ack", &BaseTFTPPacket::is_ack, "Whether the packet is an ACK.")
      .def("is_data", &BaseTFTPPacket::is_data, "Whether the packet is a DATA packet.")
      .def("is_err", &BaseTFTPPacket::is_err, "Whether the packet is an ERROR.")
      .def("is_rrq", &BaseTFTPPacket::is_rrq, "Whether the packet is a read request.")
      .def("is_wrq", &BaseTFTPPacket::is_wrq, "Whether the packet is a write request.")
      .def("is_ock", &BaseTFTPPacket::is_ock, "Whether the packet is an option acknowledgement.")
      .def("is_correct_sequence", &BaseTFTPPacket::is_correct_sequence, py::arg("expected_block"),
           "Whether the packet carries the expected block number.")
      .def("size", &BaseTFTPPacket::size, "The size of the packet's wire form.")
      .def("__len__", &BaseTFTPPacket::size)
      .def_static(
          "serialize_options",
          [](py::handle options) {
            return to_bytes(BaseTFTPPacket::serialize_options(options_from_python(options)));
          },
          py::arg("options"), "The wire form of options (name NUL value NUL ...).")
      .def_static(
          "pack_short",
          [](int n) {
            if (n < 0 || n > 65535) throw py::value_error("not a 16-bit number");
            return to_bytes(BaseTFTPPacket::pack_short(static_cast<uint16_t>(n)));
          },
          py::arg("n"), "A 16-bit number in network order.")
      .def_static(
          "unpack_short", [](py::bytes b) { return BaseTFTPPacket::unpack_short(std::string(b)); },
          py::arg("data"), "The 16-bit number of two bytes in network order.");

  py::class_<TFTPRequestPacket, BaseTFTPPacket>(
      m, "TFTPRequestPacket", "A read or write request: file name, mode and options.")
      .def(py::init([](const std::string& pkt_type, py::handle fname, py::handle mode,
                       py::handle r_opts) {
             return std::make_unique<TFTPRequestPacket>(pkt_type, bytes_of(fname), bytes_of(mode),
                                                        options_from_python(r_opts));
           }),
           py::arg("pkt_type"), py::arg("fname"), py::arg("mode"), py::arg("r_opts") = py::none())
      .def_property_readonly(
          "fname", [](const TFTPRequestPacket& p) { return to_bytes(p.fname); },
          "The requested file name (bytes).")
      .def_property_readonly(
          "mode", [](const TFTPRequestPacket& p) { return to_bytes(p.mode); },
          "The transfer mode (bytes), e.g. b'octet'.")
      .def_property_readonly(
          "r_opts", [](const TFTPRequestPacket& p) { return options_to_python(p.r_opts); },
          "The options of the request, by name.");
  py::class_<TFTPAckPacket, BaseTFTPPacket>(m, "TFTPAckPacket", "An ACK packet.")
      .def(py::init<uint16_t>(), py::arg("block_no"))
      .def_readonly("block_no", &TFTPAckPacket::block_no, "The block number acknowledged.");
  py::class_<TFTPDatPacket, BaseTFTPPacket>(m, "TFTPDatPacket", "A DATA packet.")
      .def(py::init([](uint16_t block_no, py::bytes data) {
             return std::make_unique<TFTPDatPacket>(block_no, std::string(data));
           }),
           py::arg("block_no"), py::arg("data"))
      .def_readonly("block_no", &TFTPDatPacket::block_no, "The block number of the data.")
      .def_property_readonly(
          "data", [](const TFTPDatPacket& p) { return to_bytes(p.data); }, "The block's bytes.");
  py::class_<TFTPOckPacket, BaseTFTPPacket>(m, "TFTPOckPacket", "An option acknowledgement (OACK).")
      .def(py::init([](py::handle options) {
             return std::make_unique<TFTPOckPacket>(options_from_python(options));
           }),
           py::arg("r_opts") = py::none())
      .def_property_readonly(
          "options", [](const TFTPOckPacket& p) { return options_to_python(p.options); },
          "The options acknowledged, by name.");
  py::class_<TFTPErrPacket, BaseTFTPPacket>(m, "TFTPErrPacket", "An ERROR packet.")
      .def(py::init([](uint16_t code, py::handle msg) {
             return std::make_unique<TFTPErrPacket>(code, bytes_of(msg));
           }),
           py::arg("code"), py::arg("msg"))
      .def_readonly("code", &TFTPErrPacket::code, "The TFTP error code.")
      .def_property_readonly(
          "msg", [](const TFTPErrPacket& p) { return to_bytes(p.msg); }, "The error text (bytes).");

  py::class_<TFTPPacketFactory>(
      m, "TFTPPacketFactory",
      "Makes packets from fields or from their wire form, knowing the supported options.")
      .def(py::init([](py::handle supported_opts) {
             return TFTPPacketFactory(supported_from_python(supported_opts));
           }),
           py::arg("supported_opts") = py::none())
      .def(
          "create_packet",
          [](const TFTPPacketFactory& f, const std::string& pkt_type, py::kwargs fields) {
            PacketFields out;
            for (auto [key, value] : fields) {
              const auto name = key.cast<std::string>();
              if (name == "fname")
                out.fname = bytes_of(value);
              else if (name == "mode")
                out.mode = bytes_of(value);
              else if (name == "r_opts")
                out.r_opts = options_from_python(value);
              else if (name == "block_no")
                out.block_no = value.cast<uint16_t>();
              else if (name == "data")
                out.data = bytes_of(value);
              else if (name == "code")
                out.code = value.cast<uint16_t>();
              else if (name == "msg")
                out.msg = bytes_of(value);
              else
                throw py::type_error("create_packet() got an unexpected keyword argument '" + name +
                                     "'");
            }
            return f.create_packet(pkt_type, out);
          },
          py::arg("pkt_type"), "A packet of the type from its fields as keyword arguments.")
      .def(
          "from_bytes",
          [](const TFTPPacketFactory& f, py::bytes data) {
            return f.from_bytes(std::string(data));
          },
          py::arg("data"), "The packet of a datagram; raises on a malformed one.")
      .def_static(
          "err_file_not_found",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_file_not_found()); },
          "The ERROR packet for a missing file.")
      .def_static(
          "err_access_violation",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_access_violation()); },
          "The ERROR packet for a refused access.")
      .def_static(
          "err_unknown_tid",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_unknown_tid()); },
          "The ERROR packet for a datagram from an unknown transfer id.")
      .def_static(
          "err_file_exists",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_file_exists()); },
          "The ERROR packet for a file that exists.");

  // parsing
  m.def(
      "parse_req",
      [](py::bytes req) {
        const ParsedRequest parsed = parse_req(std::string(req));
        return py::make_tuple(to_bytes(parsed.fname), to_bytes(parsed.mode),
                              raw_options_to_python(parsed.options));
      },
      py::arg("req"), "The file name, mode and options of a request's wire form.");
  m.def(
      "validate_req",
      [](py::handle fname, py::handle mode, py::handle opts, py::handle supported_opts) {
        const ValidatedRequest valid =
            validate_req(bytes_of(fname), bytes_of(mode), raw_options_from_python(opts),
                         supported_from_python(supported_opts));
        return py::make_tuple(py::str(valid.fname), to_bytes(valid.mode),
                              options_to_python(valid.options));
      },
      py::arg("fname"), py::arg("mode"), py::arg("opts"), py::arg("supported_opts") = py::none(),
      "A request's file name, mode and options checked and converted; raises on a bad one.");
  m.def(
      "blksize_parser", [](py::handle v) { return parse_option(&blksize_parser, v); },
      py::arg("value"), "The blksize option's value checked (8 to 65464).");
  m.def(
      "timeout_parser", [](py::handle v) { return parse_option(&timeout_parser, v); },
      py::arg("value"), "The timeout option's value checked (1 to 255 seconds).");
  m.def(
      "tsize_parser", [](py::handle v) { return parse_option(&tsize_parser, v); }, py::arg("value"),
      "The tsize option's value checked.");
  m.def(
      "windowsize_parser", [](py::handle v) { return parse_option(&windowsize_parser, v); },
      py::arg("value"), "The windowsize option's value checked (1 to 65535).");
  m.def(
      "text_to_bytes", [](py::handle value) { return to_bytes(bytes_of(value)); },
      py::arg("string"), "A text as bytes (UTF-8), bytes as they are.");
  m.attr("SUPPORTED_OPTS") = [] {
    py::list names;
    for (const auto& [name, parser] : all_supported_options()) names.append(to_bytes(name));
    return names;
  }();

  // file access
  m.def(
      "sanitize_fname", [](py::handle fname) { return sanitize_fname(bytes_of(fname)).string(); },
      py::arg("fname"),
      "The local path of a requested file name below the served root; raises for one outside.");
  py::class_<FileReader>(m, "FileReader",
                         "Reads a file to send in chunks (converted to netascii in that mode).")
      .def(py::init([](py::handle fname, std::size_t chunk_size, py::handle mode) {
             return std::make_unique<FileReader>(bytes_of(fname), chunk_size, bytes_of(mode));
           }),
           py::arg("fname"), py::arg("chunk_size") = 0, py::arg("mode") = py::bytes("octet"))
      .def(
          "read_chunk",
          [](FileReader& r, std::optional<std::size_t> size) {
            return to_bytes(r.read_chunk(size));
          },
          py::arg("size") = py::none(),
          "The next chunk of the file (of chunk_size bytes unless size is given).")
      .def("file_size", &FileReader::file_size, "The size of the file in bytes.")
      .def_property_readonly("finished", &FileReader::finished, "Whether the whole file was read.")
      .def_property_readonly(
          "fname", [](const FileReader& r) { return r.fname().string(); },
          "The path of the file read.")
      .def_property_readonly("chunk_size", &FileReader::chunk_size, "The size of the chunks read.");
  py::class_<FileWriter>(m, "FileWriter",
                         "Writes a received file in chunks (converted from netascii in that mode).")
      .def(py::init([](py::handle fname, std::size_t chunk_size, py::handle mode) {
             return std::make_unique<FileWriter>(bytes_of(fname), chunk_size, bytes_of(mode));
           }),
           py::arg("fname"), py::arg("chunk_size") = 0, py::arg("mode") = py::bytes("octet"))
      .def(
          "write_chunk",
          [](FileWriter& w, py::bytes data) { return w.write_chunk(std::string(data)); },
          py::arg("data"), "Writes the next chunk; returns its size.")
      .def("_flush", &FileWriter::flush)
      .def_property_readonly(
          "fname", [](const FileWriter& w) { return w.fname().string(); },
          "The path of the file written.")
      .def_property_readonly("chunk_size", &FileWriter::chunk_size,
                             "The size of the chunks written.");

  py::class_<Netascii>(m, "Netascii",
                       "A file wrapper that converts between netascii and the host's line ends.")
      .def(py::init([](py::object file) {
             return std::make_unique<Netascii>(std::make_unique<PythonByteFile>(std::move(file)),
                                               NameRules::host().windows);
           }),
           py::arg("file"))
      .def(
          "read", [](Netascii& n, std::size_t size) { return to_bytes(n.read(size)); },
          py::arg("size"), "Reads up to size bytes, converted to netascii.")
      .def(
          "write", [](Netascii& n, py::bytes data) { n.write(std::string(data)); }, py::arg("data"),
          "Writes netascii data, converted to the host's line ends.")
      .def("close", &Netascii::close, "Closes the wrapper and the file.")
      .def_property_readonly("closed", &Netascii::closed, "Whether the wrapper is closed.")
      .def("flush", &Netascii::flush, "Writes out a held carriage return.");

  // the server
  py::class_<ServerThread>(m, "TFTPServer", "A TFTP server on its own thread.")
      .def(py::init<const std::string&, uint16_t, py::handle, py::handle>(),
           py::arg("host") = "0.0.0.0", py::arg("port") = 9069, py::arg("extra_opts") = py::none(),
           py::arg("root") = py::none())
      .def("start", &ServerThread::start, "Starts serving.")
      .def("stop", &ServerThread::stop, py::call_guard<py::gil_scoped_release>(),
           "Stops serving and waits for the thread.")
      .def_property_readonly("serving", &ServerThread::serving, "Whether the server is serving.")
      .def_property_readonly(
          "host", [](const ServerThread& s) { return s.server().host(); },
          "The address the server listens on.")
      .def_property_readonly(
          "port", [](const ServerThread& s) { return s.server().port(); },
          "The port the server listens on.");
  m.attr("DEFAULT_OPTS") = options_to_python(default_opts());
}

}  // namespace

VEMO_PYTHON_SUBMODULE(tftpsrv, 30, &init_tftpsrv);

}  // namespace tftpsrv::python
