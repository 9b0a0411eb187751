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
  py::class_<BaseTFTPPacket> base(m, "BaseTFTPPacket");
  py::dict pkt_types;
  for (uint16_t opcode = 1; opcode <= 6; ++opcode) {
    const std::string name = *BaseTFTPPacket::type_name_of(opcode);
    pkt_types[py::int_(opcode)] = py::str(name);
    pkt_types[py::str(name)] = py::int_(opcode);
  }
  base.attr("pkt_types") = pkt_types;
  base.def_property_readonly("pkt_type", &BaseTFTPPacket::pkt_type)
      .def("to_bytes", [](const BaseTFTPPacket& p) { return to_bytes(p.to_bytes()); })
      .def("is_ack", &BaseTFTPPacket::is_ack)
      .def("is_data", &BaseTFTPPacket::is_data)
      .def("is_err", &BaseTFTPPacket::is_err)
      .def("is_rrq", &BaseTFTPPacket::is_rrq)
      .def("is_wrq", &BaseTFTPPacket::is_wrq)
      .def("is_ock", &BaseTFTPPacket::is_ock)
      .def("is_correct_sequence", &BaseTFTPPacket::is_correct_sequence, py::arg("expected_block"))
      .def("size", &BaseTFTPPacket::size)
      .def("__len__", &BaseTFTPPacket::size)
      .def_static(
          "serialize_options",
          [](py::handle options) {
            return to_bytes(BaseTFTPPacket::serialize_options(options_from_python(options)));
          })
      .def_static("pack_short",
                  [](int n) {
                    if (n < 0 || n > 65535) throw py::value_error("not a 16-bit number");
                    return to_bytes(BaseTFTPPacket::pack_short(static_cast<uint16_t>(n)));
                  })
      .def_static("unpack_short",
                  [](py::bytes b) { return BaseTFTPPacket::unpack_short(std::string(b)); });

  py::class_<TFTPRequestPacket, BaseTFTPPacket>(m, "TFTPRequestPacket")
      .def(py::init([](const std::string& pkt_type, py::handle fname, py::handle mode,
                       py::handle r_opts) {
             return std::make_unique<TFTPRequestPacket>(pkt_type, bytes_of(fname), bytes_of(mode),
                                                        options_from_python(r_opts));
           }),
           py::arg("pkt_type"), py::arg("fname"), py::arg("mode"), py::arg("r_opts") = py::none())
      .def_property_readonly("fname", [](const TFTPRequestPacket& p) { return to_bytes(p.fname); })
      .def_property_readonly("mode", [](const TFTPRequestPacket& p) { return to_bytes(p.mode); })
      .def_property_readonly(
          "r_opts", [](const TFTPRequestPacket& p) { return options_to_python(p.r_opts); });
  py::class_<TFTPAckPacket, BaseTFTPPacket>(m, "TFTPAckPacket")
      .def(py::init<uint16_t>(), py::arg("block_no"))
      .def_readonly("block_no", &TFTPAckPacket::block_no);
  py::class_<TFTPDatPacket, BaseTFTPPacket>(m, "TFTPDatPacket")
      .def(py::init([](uint16_t block_no, py::bytes data) {
             return std::make_unique<TFTPDatPacket>(block_no, std::string(data));
           }),
           py::arg("block_no"), py::arg("data"))
      .def_readonly("block_no", &TFTPDatPacket::block_no)
      .def_property_readonly("data", [](const TFTPDatPacket& p) { return to_bytes(p.data); });
  py::class_<TFTPOckPacket, BaseTFTPPacket>(m, "TFTPOckPacket")
      .def(py::init([](py::handle options) {
             return std::make_unique<TFTPOckPacket>(options_from_python(options));
           }),
           py::arg("r_opts") = py::none())
      .def_property_readonly("options",
                             [](const TFTPOckPacket& p) { return options_to_python(p.options); });
  py::class_<TFTPErrPacket, BaseTFTPPacket>(m, "TFTPErrPacket")
      .def(py::init([](uint16_t code, py::handle msg) {
             return std::make_unique<TFTPErrPacket>(code, bytes_of(msg));
           }),
           py::arg("code"), py::arg("msg"))
      .def_readonly("code", &TFTPErrPacket::code)
      .def_property_readonly("msg", [](const TFTPErrPacket& p) { return to_bytes(p.msg); });

  py::class_<TFTPPacketFactory>(m, "TFTPPacketFactory")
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
          py::arg("pkt_type"))
      .def(
          "from_bytes",
          [](const TFTPPacketFactory& f, py::bytes data) {
            return f.from_bytes(std::string(data));
          },
          py::arg("data"))
      .def_static(
          "err_file_not_found",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_file_not_found()); })
      .def_static(
          "err_access_violation",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_access_violation()); })
      .def_static(
          "err_unknown_tid",
          [] { return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_unknown_tid()); })
      .def_static("err_file_exists", [] {
        return std::make_unique<TFTPErrPacket>(TFTPPacketFactory::err_file_exists());
      });

  // parsing
  m.def(
      "parse_req",
      [](py::bytes req) {
        const ParsedRequest parsed = parse_req(std::string(req));
        return py::make_tuple(to_bytes(parsed.fname), to_bytes(parsed.mode),
                              raw_options_to_python(parsed.options));
      },
      py::arg("req"));
  m.def(
      "validate_req",
      [](py::handle fname, py::handle mode, py::handle opts, py::handle supported_opts) {
        const ValidatedRequest valid =
            validate_req(bytes_of(fname), bytes_of(mode), raw_options_from_python(opts),
                         supported_from_python(supported_opts));
        return py::make_tuple(py::str(valid.fname), to_bytes(valid.mode),
                              options_to_python(valid.options));
      },
      py::arg("fname"), py::arg("mode"), py::arg("opts"), py::arg("supported_opts") = py::none());
  m.def("blksize_parser", [](py::handle v) { return parse_option(&blksize_parser, v); });
  m.def("timeout_parser", [](py::handle v) { return parse_option(&timeout_parser, v); });
  m.def("tsize_parser", [](py::handle v) { return parse_option(&tsize_parser, v); });
  m.def("windowsize_parser", [](py::handle v) { return parse_option(&windowsize_parser, v); });
  m.def(
      "text_to_bytes", [](py::handle value) { return to_bytes(bytes_of(value)); },
      py::arg("string"));
  m.attr("SUPPORTED_OPTS") = [] {
    py::list names;
    for (const auto& [name, parser] : all_supported_options()) names.append(to_bytes(name));
    return names;
  }();

  // file access
  m.def(
      "sanitize_fname", [](py::handle fname) { return sanitize_fname(bytes_of(fname)).string(); },
      py::arg("fname"));
  py::class_<FileReader>(m, "FileReader")
      .def(py::init([](py::handle fname, std::size_t chunk_size, py::handle mode) {
             return std::make_unique<FileReader>(bytes_of(fname), chunk_size, bytes_of(mode));
           }),
           py::arg("fname"), py::arg("chunk_size") = 0, py::arg("mode") = py::bytes("octet"))
      .def(
          "read_chunk",
          [](FileReader& r, std::optional<std::size_t> size) {
            return to_bytes(r.read_chunk(size));
          },
          py::arg("size") = py::none())
      .def("file_size", &FileReader::file_size)
      .def_property_readonly("finished", &FileReader::finished)
      .def_property_readonly("fname", [](const FileReader& r) { return r.fname().string(); })
      .def_property_readonly("chunk_size", &FileReader::chunk_size);
  py::class_<FileWriter>(m, "FileWriter")
      .def(py::init([](py::handle fname, std::size_t chunk_size, py::handle mode) {
             return std::make_unique<FileWriter>(bytes_of(fname), chunk_size, bytes_of(mode));
           }),
           py::arg("fname"), py::arg("chunk_size") = 0, py::arg("mode") = py::bytes("octet"))
      .def(
          "write_chunk",
          [](FileWriter& w, py::bytes data) { return w.write_chunk(std::string(data)); },
          py::arg("data"))
      .def("_flush", &FileWriter::flush)
      .def_property_readonly("fname", [](const FileWriter& w) { return w.fname().string(); })
      .def_property_readonly("chunk_size", &FileWriter::chunk_size);

  py::class_<Netascii>(m, "Netascii")
      .def(py::init([](py::object file) {
             return std::make_unique<Netascii>(std::make_unique<PythonByteFile>(std::move(file)),
                                               NameRules::host().windows);
           }),
           py::arg("file"))
      .def(
          "read", [](Netascii& n, std::size_t size) { return to_bytes(n.read(size)); },
          py::arg("size"))
      .def(
          "write", [](Netascii& n, py::bytes data) { n.write(std::string(data)); }, py::arg("data"))
      .def("close", &Netascii::close)
      .def_property_readonly("closed", &Netascii::closed)
      .def("flush", &Netascii::flush);

  // the server
  py::class_<ServerThread>(m, "TFTPServer")
      .def(py::init<const std::string&, uint16_t, py::handle, py::handle>(),
           py::arg("host") = "0.0.0.0", py::arg("port") = 9069, py::arg("extra_opts") = py::none(),
           py::arg("root") = py::none())
      .def("start", &ServerThread::start)
      .def("stop", &ServerThread::stop, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("serving", &ServerThread::serving)
      .def_property_readonly("host", [](const ServerThread& s) { return s.server().host(); })
      .def_property_readonly("port", [](const ServerThread& s) { return s.server().port(); });
  m.attr("DEFAULT_OPTS") = options_to_python(default_opts());
}

}  // namespace

VEMO_PYTHON_SUBMODULE(tftpsrv, 30, &init_tftpsrv);

}  // namespace tftpsrv::python
