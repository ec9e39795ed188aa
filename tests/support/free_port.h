// Ports on 127.0.0.1 for servers a test starts.
#pragma once

#include <cstdint>

namespace fq::test {

// A port that was free a moment ago; 0 when none could be had.
uint16_t freePort();

}  // namespace fq::test
