// RunError's text form and how it rides inside Error.
#include "errors/errors.h"

#include <gtest/gtest.h>

#include "base/expected.h"

namespace fq::errors {
namespace {

// The fourth field is the step id; when it is empty, the "step s1: " part is dropped. The hint
// stays out of the text in both forms.
TEST(RunError, TextNamesTheStepOnlyWhenSet) {
  RunError plain{
      kValidationError, "", "duplicate step id \"a\"", "", false, "hint"};
  EXPECT_EQ(plain.Text(), "[VALIDATION_ERROR] duplicate step id \"a\"");
  RunError step{kToolNotFound, "c", "unknown action \"x\"", "s1", false, "h"};
  EXPECT_EQ(step.Text(), "[TOOL_NOT_FOUND] step s1: unknown action \"x\"");
}

// Wrapping keeps only the text, with "outer: " in front. Code that needs fields such as step_id
// must read them before it calls Wrap.
TEST(RunError, RidesInsideErrorWholeUntilWrapped) {
  Error e(RunError{kToolNotFound, "", "unknown action \"x\"", "s1", false, ""});
  ASSERT_NE(e.run_error(), nullptr);
  EXPECT_EQ(e.run_error()->step_id, "s1");
  EXPECT_EQ(e.message(), "[TOOL_NOT_FOUND] step s1: unknown action \"x\"");
  Error wrapped = e.Wrap("outer");
  EXPECT_EQ(wrapped.run_error(), nullptr);
  EXPECT_EQ(wrapped.message(),
            "outer: [TOOL_NOT_FOUND] step s1: unknown action \"x\"");
}

}  // namespace
}  // namespace fq::errors
