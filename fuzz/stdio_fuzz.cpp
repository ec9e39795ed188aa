// Serves the input as the stdio transport's standard input, held in a memfd,
// with responses going to /dev/null. An input holding any request that the
// request filter leaves out is skipped whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/request_filter.h"
#include "mcp/stdio.h"

namespace {

// Reads the lines as the server will, through its own line reader.
bool holdsSkippedRequest(int fd) {
  fq::mcp::LineReader reader(fd);
  for (;;) {
    fq::Expected<std::optional<std::string_view>> line = reader.Next();
    if (!line.ok() || !*line) {
      return false;
    }
    std::optional<fq::mcp::JSONRPCRequest> req = fq::mcp::decodeRequest(**line);
    if (req && fq::fuzz::mustSkip(*req)) {
      return true;
    }
  }
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in = memfd_create("stdin", MFD_CLOEXEC);
  if (in < 0 || kNull < 0 || !writeAll(in, data, size)) {
    std::abort();
  }
  lseek(in, 0, SEEK_SET);
  if (holdsSkippedRequest(in)) {
    close(in);
    return -1;
  }
  lseek(in, 0, SEEK_SET);
  (void)fq::mcp::serveLines(in, kNull, {fq::fuzz::kWorkDir, ""}).ok();
  close(in);
  return 0;
}
