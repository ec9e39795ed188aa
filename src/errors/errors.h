// RunError: the structured error of validation, of the engine and of the result
// record.
#pragma once

#include <string>

namespace fq::errors {

inline constexpr char kValidationError[] = "VALIDATION_ERROR";
inline constexpr char kToolNotFound[] = "TOOL_NOT_FOUND";
inline constexpr char kStepFailed[] = "STEP_FAILED";
inline constexpr char kSideEffectBlocked[] = "SIDE_EFFECT_BLOCKED";

struct RunError {
  std::string type;
  std::string code;
  std::string message;
  std::string step_id;
  bool retryable = false;
  std::string hint;

  // "[type] step <id>: message" when step_id is set, else "[type] message".
  // Never shows the hint or the code.
  std::string Text() const;
};

}  // namespace fq::errors
