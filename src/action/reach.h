// Which addresses a request limited to public hosts may connect to, checked
// on each socket curl opens. Private to src/action.
#pragma once

#include <sys/socket.h>

#include <string>

#include <curl/curl.h>

#include "action/http_client.h"

namespace fq::action {

// What openPublicSocket asks of each address, and what it found: why the
// first refused address was refused.
struct ReachCheck {
  AddressRule rule = refusedKind;
  std::string refused;
};

// curl's socket opener for requests limited to public hosts: every
// connection, the one after each redirect included, goes to an address
// checked here, so no name can resolve one way for a check and another for
// the connection.
curl_socket_t openPublicSocket(void* check, curlsocktype purpose,
                               curl_sockaddr* address);

}  // namespace fq::action
