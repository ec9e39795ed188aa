// The run context and the placeholder outputs of steps that did not execute.
#include "base/base.h"
#include "engine/engine.h"
#include "engine/steps.h"

namespace fq::engine {

RunContext::RunContext(std::string run_id, std::string work_dir,
                       StringMap inputs, bool approve)
    : run_id(std::move(run_id)),
      work_dir(std::move(work_dir)),
      inputs(std::move(inputs)),
      approve(approve) {
  // this-> matters: plain inputs is the parameter, already moved from and gone once the
  // constructor returns.
  tmpl_ctx.inputs = &this->inputs;
}

RunContext NewRunContext(std::string work_dir, StringMap inputs, bool approve) {
  return RunContext(base::NewUUID(), std::move(work_dir), std::move(inputs),
                    approve);
}

void registerPlaceholderOutputs(const plan::Step& s, RunContext& ctx) {
  if (!s.outputs || s.outputs->empty()) {
    return;
  }
  StringMap& entry = ctx.tmpl_ctx.step_outputs[s.id];
  for (const auto& [name, source] : *s.outputs) {
    // The source is shown, not the output's name: step "build" with output "path" taken from
    // "stdout" gives "<build.stdout>".
    entry[name] = "<" + s.id + "." + source + ">";
  }
}

}  // namespace fq::engine
