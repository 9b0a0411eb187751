// vemo-probe cert: certificates and keys made and read by the library, for openssl and
// python3-cryptography to check from outside.
//   cert make-ca <cert> <key> [--subject JSON] [--days N] [--bits N] [--permitted-domain D]...
//                [--issuer-cert F --issuer-key F] [--passphrase P]
//   cert make-server <cert> <key> --issuer-cert F --issuer-key F [--subject JSON] [--days N]
//                [--bits N] [--hostname H]... [--ip A]... [--passphrase P]
//   cert make-csr <csr> <key> [--subject JSON] [--bits N] [--hostname H]... [--ip A]...
//                [--passphrase P]
//   cert load-key <file> [--passphrase P]
//   cert show <pem>
#include <fstream>
#include <iostream>
#include <map>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/ssl/certs.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace ssl = vemocommon::ssl;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

struct CertArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
  }
};

CertArgs parse_cert(const probe::Args& args, std::size_t from) {
  CertArgs p;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      if (i + 1 >= args.size())
        throw vemocommon::ValueError("option " + args[i] + " needs a value");
      p.options[args[i].substr(2)].push_back(args[i + 1]);
      ++i;
    } else {
      p.positional.push_back(args[i]);
    }
  }
  return p;
}

int to_int(const std::optional<std::string>& text, int fallback) {
  if (!text) return fallback;
  try {
    std::size_t used = 0;
    const int n = std::stoi(*text, &used);
    if (used == text->size()) return n;
  } catch (const std::exception&) {
  }
  throw vemocommon::ValueError("not a number: " + *text);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw vemocommon::OSError("cannot write " + path);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(ENOENT, path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ssl::X509Name subject_of(const CertArgs& p) {
  std::optional<Map> subject;
  if (auto text = p.one("subject")) {
    const Value v = vemocommon::utils::json_decode(*text);
    if (!v.is_map()) throw vemocommon::ValueError("--subject must be a JSON object");
    subject = v.as_map();
  }
  return ssl::create_x509_name(subject);
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

void need_positionals(const CertArgs& p, std::size_t n, const char* usage) {
  if (p.positional.size() != n) throw vemocommon::ValueError(std::string("usage: cert ") + usage);
}

Value set_value(const std::set<std::string>& s) {
  List out;
  for (const auto& e : s) out.emplace_back(e);
  return Value(std::move(out));
}

int run(const probe::Args& args) {
  if (args.empty()) throw vemocommon::ValueError("usage: cert <make-ca|make-server|...> ...");
  const std::string& cmd = args[0];
  const CertArgs p = parse_cert(args, 1);
  const auto passphrase = p.one("passphrase");
  Value result;
  if (cmd == "make-ca") {
    need_positionals(p, 2, "make-ca <cert> <key> [options]");
    ssl::CaOptions options{.subject = subject_of(p),
                           .valid_days = to_int(p.one("days"), 365),
                           .bits = to_int(p.one("bits"), ssl::CA_KEY_BITS),
                           .permitted_domains = p.all("permitted-domain")};
    if (p.one("issuer-cert") || p.one("issuer-key")) {
      options.ca_cert = ssl::Certificate::from_pem(read_text(p.one("issuer-cert").value_or("")));
      options.ca_key = ssl::load_key(p.one("issuer-key").value_or(""));
    }
    auto [cert, key] = ssl::create_ca(options);
    write_text(p.positional[0], ssl::as_pem(cert));
    write_text(p.positional[1], ssl::as_pem(key, passphrase));
    result = Value::map({{"cert", p.positional[0]}, {"key", p.positional[1]}});
  } else if (cmd == "make-server") {
    need_positionals(p, 2, "make-server <cert> <key> --issuer-cert F --issuer-key F [options]");
    ssl::ServerCertOptions options{.subject = subject_of(p),
                                   .valid_days = to_int(p.one("days"), 365),
                                   .ip_addresses = as_set(p.all("ip")),
                                   .hostnames = as_set(p.all("hostname")),
                                   .bits = to_int(p.one("bits"), ssl::SERVER_KEY_BITS)};
    if (p.one("issuer-cert"))
      options.ca_cert = ssl::Certificate::from_pem(read_text(*p.one("issuer-cert")));
    if (p.one("issuer-key")) options.ca_key = ssl::load_key(*p.one("issuer-key"));
    auto [cert, key] = ssl::create_server_cert(options);
    write_text(p.positional[0], ssl::as_pem(cert));
    write_text(p.positional[1], ssl::as_pem(key, passphrase));
    result = Value::map({{"cert", p.positional[0]},
                         {"key", p.positional[1]},
                         {"hostnames", set_value(options.hostnames)}});
  } else if (cmd == "make-csr") {
    need_positionals(p, 2, "make-csr <csr> <key> [options]");
    ssl::SigningRequestOptions options{.subject = subject_of(p),
                                       .ip_addresses = as_set(p.all("ip")),
                                       .hostnames = as_set(p.all("hostname")),
                                       .bits = to_int(p.one("bits"), ssl::SERVER_KEY_BITS)};
    auto [req, key] = ssl::create_server_cert_signing_request(options);
    write_text(p.positional[0], ssl::as_pem(req));
    write_text(p.positional[1], ssl::as_pem(key, passphrase));
    result = Value::map({{"csr", p.positional[0]},
                         {"key", p.positional[1]},
                         {"hostnames", set_value(options.hostnames)}});
  } else if (cmd == "load-key") {
    need_positionals(p, 1, "load-key <file> [--passphrase P]");
    const auto key = ssl::load_key(p.positional[0], passphrase);
    result = Value::map({{"bits", key.bits()}});
  } else if (cmd == "show") {
    need_positionals(p, 1, "show <pem>");
    const auto cert = ssl::Certificate::from_pem(read_text(p.positional[0]));
    result = Value::map({{"subject", Value(ssl::x509_name_to_dict(cert.subject()))},
                         {"issuer", Value(ssl::x509_name_to_dict(cert.issuer()))},
                         {"self_signed", ssl::is_self_signed(cert)}});
  } else {
    throw vemocommon::ValueError("unknown cert command: " + cmd);
  }
  std::cout << probe::write_value(result) << '\n';
  return 0;
}

int cert(const probe::Args& args) {
  try {
    return run(args);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar cert_cmd{"cert", "make-ca|make-server|make-csr|load-key|show: certificates", cert};

}  // namespace
