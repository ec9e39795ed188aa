// Which addresses a request limited to public hosts may connect to, checked
// on each socket curl opens. Private to src/action.
#pragma once

#include <sys/socket.h>

#include <string>

#include <curl/curl.h>

namespace fq::action {

// What kind of address sa is when a request limited to public hosts may not
// connect to it ("loopback address", "private address", ...); empty when it
// may.
std::string refusedKind(const sockaddr* sa);

// Filled by openPublicSocket: why the first refused address was refused.
struct ReachCheck {
  std::string refused;
};

// curl's socket opener for requests limited to public hosts: every
// connection, the one after each redirect included, goes to an address
// checked here, so no name can resolve one way for a check and another for
// the connection.
curl_socket_t openPublicSocket(void* check, curlsocktype purpose,
                               curl_sockaddr* address);

}  // namespace fq::action
