// Addresses a caller-chosen host may not lead to: loopback, private,
// link-local, unspecified and cloud-metadata ones.
#include "action/reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace fq::action {
namespace {

// Sorts socket addresses into refused kinds and withholds the socket from curl when one matches.
// openPublicSocket passes each address to the rule in its ReachCheck, refusedKind by default,
// which picks the IPv4 table or the IPv6 tests by family. An empty string means the address is
// allowed; other text becomes part of the refusal message.
struct Range4 {
  uint32_t net;
  int bits;
  const char* kind;
};

// The metadata address comes before the link-local block that holds it.
constexpr Range4 kRefused4[] = {
    {0xA9FEA9FE, 32, "cloud metadata address"},
    {0x7F000000, 8, "loopback address"},
    {0x0A000000, 8, "private address"},
    {0xAC100000, 12, "private address"},
    {0xC0A80000, 16, "private address"},
    {0xA9FE0000, 16, "link-local address"},
    {0x00000000, 8, "unspecified address"},
};

std::string kind4(uint32_t addr) {
  for (const Range4& r : kRefused4) {
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((addr & mask) == r.net) {
      return r.kind;
    }
  }
  return "";
}

bool sameBytes(const uint8_t* a, const char* text) {
  in6_addr b{};
  inet_pton(AF_INET6, text, &b);
  return std::memcmp(a, b.s6_addr, 16) == 0;
}

std::string kind6(const uint8_t* a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    return kind4(uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 |
                 uint32_t{a[14]} << 8 | a[15]);
  }
  // Must precede the private test, which also matches this address: 0xfd & 0xfe is 0xfc.
  if (sameBytes(a, "fd00:ec2::254")) {
    return "cloud metadata address";
  }
  if (sameBytes(a, "::1")) {
    return "loopback address";
  }
  if (sameBytes(a, "::")) {
    return "unspecified address";
  }
  if ((a[0] & 0xfe) == 0xfc) {
    return "private address";
  }
  // fe80::/10: the second byte may run from 0x80 to 0xbf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) {
    return "link-local address";
  }
  return "";
}

std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
              text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
              text, sizeof text);
  }
  // Text stays empty for families other than IPv4 and IPv6, so the message gives the family number
  // instead.
  return text[0] != '\0'
             ? text
             : "an address of family " + std::to_string(sa->sa_family);
}

}  // namespace

std::string refusedKind(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    // The table holds host-order values, while the socket address is in network order.
    return kind4(
        ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return kind6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  // Only IP connections are made; anything else is not a public host.
  return "non-IP address";
}

curl_socket_t openPublicSocket(void* check, curlsocktype,
                               curl_sockaddr* address) {
  auto* c = static_cast<ReachCheck*>(check);
  std::string kind = c->rule(&address->addr);
  if (!kind.empty()) {
    // Later refusals through the same ReachCheck keep the first message.
    if (c->refused.empty()) {
      c->refused = "request to " + addressText(&address->addr) +
                   " refused: " + kind +
                   ", and a tool caller's value chose the host (mcp "
                   "--allow-private-hosts allows this)";
    }
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec, as every descriptor of this program, so none leaks into
  // a step's process.
  return socket(address->family, address->socktype | SOCK_CLOEXEC,
                address->protocol);
}

}  // namespace fq::action
