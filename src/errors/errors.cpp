// The text form of a RunError.
#include "errors/errors.h"

namespace fq::errors {

std::string RunError::Text() const {
  if (!step_id.empty()) {
    return "[" + type + "] step " + step_id + ": " + message;
  }
  return "[" + type + "] " + message;
}

}  // namespace fq::errors
