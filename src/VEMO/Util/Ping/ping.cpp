#include "VEMO/Util/Ping/ping.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Ping {

namespace {

constexpr std::size_t ICMP_HEADER_SIZE = 8;
constexpr std::size_t MAX_PACKET = 1024;

// The resolver's failure, as an operating-system error carrying its code and text.
[[noreturn]] void raise_resolver_error(int code) {
  throw vemocommon::OSError("[Errno " + std::to_string(code) + "] " + ::gai_strerror(code), code);
}

sockaddr_in resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) raise_resolver_error(rc);
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_port = htons(1);  // raw ICMP sockets ignore the port
  return address;
}

int icmp_protocol_number() {
  protoent entry{}, *result = nullptr;
  char buf[1024];
  if (::getprotobyname_r("icmp", &entry, buf, sizeof buf, &result) != 0 || !result)
    throw vemocommon::OSError("protocol not found");
  return result->p_proto;
}

}  // namespace

uint16_t checksum(std::string_view source_bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(source_bytes.data());
  const std::size_t even = source_bytes.size() & ~std::size_t{1};
  uint32_t sum = 0;
  for (std::size_t i = 0; i < even; i += 2) sum += b[i] + 256u * b[i + 1];
  if (even < source_bytes.size()) sum += b[even];
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  const uint16_t answer = static_cast<uint16_t>(~sum);
  return static_cast<uint16_t>((answer >> 8) | (answer << 8));
}

std::string echo_request(uint16_t id, double send_time, uint16_t sequence) {
  std::string packet(ECHO_REQUEST_SIZE, 'Q');
  packet[0] = static_cast<char>(ICMP_ECHO_REQUEST);
  packet[1] = 0;
  packet[2] = packet[3] = 0;
  std::memcpy(&packet[4], &id, 2);
  std::memcpy(&packet[6], &sequence, 2);
  std::memcpy(&packet[8], &send_time, 8);
  const uint16_t sum = htons(checksum(packet));
  std::memcpy(&packet[2], &sum, 2);
  return packet;
}

std::optional<EchoReply> parse_echo_reply(std::string_view packet) {
  if (packet.empty()) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
  if ((b[0] >> 4) != 4) return std::nullopt;
  const std::size_t header = std::size_t(b[0] & 0x0F) * 4;
  if (header < 20) return std::nullopt;
  if (packet.size() < header + ICMP_HEADER_SIZE + sizeof(double)) return std::nullopt;
  const auto* icmp = b + header;
  if (icmp[0] != ICMP_ECHO_REPLY || icmp[1] != 0) return std::nullopt;
  EchoReply reply{};
  std::memcpy(&reply.id, icmp + 4, 2);
  std::memcpy(&reply.send_time, icmp + ICMP_HEADER_SIZE, sizeof(double));
  return reply;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(vemocommon::utils::clock().monotonic().time_since_epoch())
      .count();
}

void send_one_ping(int my_socket, const std::string& dest_addr, uint16_t id) {
  const sockaddr_in address = resolve_ipv4(dest_addr);
  const std::string packet = echo_request(id, monotonic_seconds());
  if (::sendto(my_socket, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    vemocommon::OSError::raise_from_errno(errno);
}

std::optional<double> receive_one_ping(int my_socket, uint16_t id, double timeout) {
  double time_left = timeout;
  for (;;) {
    const double started = monotonic_seconds();
    pollfd fd{my_socket, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::ceil(std::max(time_left, 0.0) * 1000.0));
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) vemocommon::OSError::raise_from_errno(errno);
    if (ready == 0) return std::nullopt;
    const double received = monotonic_seconds();
    if (ready > 0) {
      char buf[MAX_PACKET];
      const ssize_t n = ::recv(my_socket, buf, sizeof buf, 0);
      if (n < 0 && errno != EINTR && errno != EAGAIN) vemocommon::OSError::raise_from_errno(errno);
      if (n > 0) {
        const auto reply = parse_echo_reply(std::string_view(buf, static_cast<std::size_t>(n)));
        if (reply && reply->id == id) return received - reply->send_time;
      }
    }
    time_left -= received - started;
    if (time_left <= 0) return std::nullopt;
  }
}

std::optional<double> ping(const std::string& dest_addr, double timeout) {
  const int protocol = icmp_protocol_number();
  vemocommon::utils::UniqueFd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (sock.get() < 0) {
    const int err = errno;
    if (err == EPERM)
      throw vemocommon::PermissionError(
          1, " - Note that ICMP messages can only be sent from processes running as root.", "");
    vemocommon::OSError::raise_from_errno(err);
  }
  const double now =
      std::chrono::duration<double>(vemocommon::utils::clock().now().time_since_epoch()).count();
  const auto id = static_cast<uint16_t>(static_cast<int64_t>(now * 100000) & 0xFFFF);
  send_one_ping(sock.get(), dest_addr, id);
  return receive_one_ping(sock.get(), id, timeout);
}

void verbose_ping(const std::string& dest_addr, double timeout, int count, std::ostream& out) {
  for (int i = 0; i < count; ++i) {
    out << "ping " << dest_addr << "... " << std::flush;
    std::optional<double> delay;
    try {
      delay = ping(dest_addr, timeout);
    } catch (const vemocommon::PermissionError&) {
      out << '\n';
      throw;
    } catch (const vemocommon::OSError& e) {
      // The resolver's own words, without the error number in front.
      std::string text = e.what();
      if (const auto end = text.find("] "); text.rfind("[Errno ", 0) == 0 && end != text.npos)
        text.erase(0, end + 2);
      out << "failed. (socket error: '" << text << "')\n";
      break;
    }
    if (!delay) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", timeout);
      out << "failed. (timeout within " << secs << "sec.)\n";
    } else {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%0.4f", *delay * 1000.0);
      out << "get ping in " << ms << "ms\n";
    }
  }
  out << '\n';
}

}  // namespace VEMO::Util::Ping
