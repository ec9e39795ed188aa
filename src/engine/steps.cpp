// The three step kinds: shell steps, action steps and HTTP steps.
#include "engine/steps.h"

#include <chrono>
#include <optional>

#include "action/action.h"
#include "base/action_names.h"
#include "base/base.h"
#include "runner/runner.h"
#include "tmpl/tmpl.h"

namespace fq::engine {

namespace {

// Calls f and sets r.duration to the time the call took; only the execution
// itself is timed, never the resolution before it.
template <class F>
auto timed(StepResult& r, F&& f) {
  auto start = std::chrono::steady_clock::now();
  auto result = f();
  r.duration =
      base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start));
  return result;
}

// After an executed step succeeds: a step with an outputs mapping (even an
// empty one) gets its entry; each declared output takes value(source) when
// that gives one.
template <class ValueFn>
void publishOutputs(const plan::Step& s, RunContext& ctx, ValueFn value) {
  if (!s.outputs) {
    return;
  }
  StringMap& entry = ctx.tmpl_ctx.step_outputs[s.id];
  for (const auto& [name, source] : *s.outputs) {
    std::optional<std::string> v = value(source);
    if (v) {
      entry[name] = std::move(*v);
    }
  }
}

// The one place the mode decides a step's fate, after the kind has resolved
// what it shows: an explain describes every step; otherwise a destructive
// step without approval is blocked, and a dry run describes the rest. True
// when the step ends here, r finished and its placeholders registered;
// describe(r, mode) adds the kind's texts to an explained or dry-run step.
template <class Describe>
bool notExecuted(const plan::Step& s, RunContext& ctx, Mode mode, StepResult& r,
                 Describe describe) {
  if (mode == Mode::kExplain) {
    r.status = kStatusExplain;
    describe(r, mode);
  } else if (s.destructive && !ctx.approve) {
    r.status = kStatusBlocked;
  } else if (mode == Mode::kDryRun) {
    r.status = kStatusDryRun;
    describe(r, mode);
  } else {
    return false;
  }
  registerPlaceholderOutputs(s, ctx);
  return true;
}

// Resolves text; the error names what was resolved for which step.
Expected<std::string> resolveFor(const std::string& text, const RunContext& ctx,
                                 const std::string& what) {
  Expected<std::string> v = tmpl::Resolve(text, ctx.tmpl_ctx);
  if (!v.ok()) {
    return v.error().Wrap(what);
  }
  return v;
}

std::string stepClause(const plan::Step& s) {
  return " for step " + base::Quote(s.id);
}

// "file" always names a file; "path" does too, except for the JSON actions,
// where it is a key path inside the document.
bool isFileParam(const std::string& name, const std::string& action) {
  if (name == "file") {
    return true;
  }
  return name == "path" && action != base::kJSONGet && action != base::kJSONSet;
}

Expected<StringMap> resolveParams(const plan::Step& s, const StepRefs& refs,
                                  const RunContext& ctx, Mode mode) {
  StringMap params;
  for (const auto& [name, raw] : s.params) {
    const std::string what =
        "resolving param " + base::Quote(name) + stepClause(s);
    Expected<std::string> v = resolveFor(raw, ctx, what);
    if (!v.ok()) {
      return v.error();
    }
    Expected<void> sendable = checkHTTPParam(s, name, ctx, mode, *v);
    if (!sendable.ok()) {
      return sendable.error().Wrap(what);
    }
    if (auto guarded = refs.paths.find(name); guarded != refs.paths.end()) {
      Expected<void> inside =
          checkPathValues(raw, guarded->second, ctx, mode, *v);
      if (!inside.ok()) {
        return inside.error().Wrap(what);
      }
    }
    if (isFileParam(name, s.action) && !v->starts_with('/') &&
        !ctx.work_dir.empty()) {
      *v = base::JoinPath(ctx.work_dir, *v);
    }
    params.emplace(name, std::move(*v));
  }
  return params;
}

Error toolNotFound(const plan::Step& s, const Error& lookup) {
  errors::RunError e;
  e.type = errors::kToolNotFound;
  e.step_id = s.id;
  e.message = lookup.message();
  return Error(std::move(e));
}

// The parameters the "http" action gets for a step that really sends.
Expected<StringMap> httpParams(const plan::Step& s, const RunContext& ctx,
                               std::string url, std::string method) {
  const plan::HTTPRequest& h = *s.http;
  StringMap params = {{"url", std::move(url)}, {"method", std::move(method)}};
  if (!h.body.empty()) {
    const std::string what = "resolving body" + stepClause(s);
    Expected<std::string> body = resolveFor(h.body, ctx, what);
    if (!body.ok()) {
      return body.error();
    }
    Expected<void> sendable = checkBodyValues(h.body, ctx, Mode::kRun, *body);
    if (!sendable.ok()) {
      return sendable.error().Wrap(what);
    }
    params.emplace("body", std::move(*body));
  }
  for (const auto& [name, raw] : h.headers) {
    Expected<std::string> v = resolveFor(
        raw, ctx, "resolving header " + base::Quote(name) + stepClause(s));
    if (!v.ok()) {
      return v.error();
    }
    params["header_" + name] = std::move(*v);
  }
  return params;
}

Expected<StepResult> sendHTTP(const plan::Step& s, RunContext& ctx,
                              StringMap params, StepResult r) {
  Expected<StringMap> out =
      timed(r, [&] { return action::SendHTTP(params, httpReach(s, ctx)); });
  if (!out.ok()) {
    r.status = kStatusFailed;
    r.stderr_ref = out.error().message();
    return r;
  }
  r.status = kStatusSuccess;
  if (auto body = out->find("stdout"); body != out->end()) {
    r.stdout_ref = body->second;
  }
  publishOutputs(s, ctx, [&](const std::string& source) {
    auto it = out->find(source);
    return it == out->end()
               ? std::nullopt
               : std::optional<std::string>(base::TrimSpace(it->second));
  });
  return r;
}

// A shell step that fails before its process starts, saying why.
StepResult notStarted(StepResult r, std::string why) {
  r.status = kStatusFailed;
  r.exit_code = 1;
  r.stderr_ref = std::move(why);
  return r;
}

// The command with values in place, or with expansions in their place for
// hostile values; a reference without a value fails either way.
Expected<std::string> resolveCommand(const plan::Step& s, const StepRefs& refs,
                                     const RunContext& ctx, Mode mode) {
  const std::string what = "resolving template" + stepClause(s);
  Expected<std::string> command = resolveFor(s.run, ctx, what);
  if (!command.ok() || !ctx.hostile_values) {
    return command;
  }
  Expected<std::string> expanded = expandRefs(s.run, refs.run, ctx, mode);
  if (!expanded.ok()) {
    return expanded.error().Wrap(what);
  }
  return expanded;
}

}  // namespace

Expected<StepResult> executeRunStep(const plan::Step& s, const PreparedPlan& pp,
                                    const StepRefs& refs, RunContext& ctx,
                                    Mode mode, StepResult r) {
  Expected<std::string> command = resolveCommand(s, refs, ctx, mode);
  if (!command.ok()) {
    return command.error();
  }
  r.command = std::move(*command);
  auto describe = [](StepResult& d, Mode m) {
    if (m == Mode::kDryRun) {
      d.dry_run_info = "Would run: " + d.command;
    }
  };
  if (notExecuted(s, ctx, mode, r, describe)) {
    return r;
  }
  // The shell would see the command cut at its first NUL byte.
  if (r.command.find('\0') != std::string::npos) {
    return notStarted(std::move(r), "the command holds a NUL byte");
  }
  StepEnv env = stepEnv(pp, ctx);
  std::string missing = leftOutNamed(env, r.command);
  if (missing.empty()) {
    missing = sharedVariable(env, refs.run, ctx);
  }
  if (!missing.empty()) {
    return notStarted(std::move(r), std::move(missing));
  }
  runner::ShellResult shell = timed(r, [&] {
    return runner::Run(r.command, ctx.work_dir, env.vars, clearedVars());
  });
  r.exit_code = shell.exit_code;
  r.stdout_ref = std::move(shell.stdout_text);
  r.stderr_ref = std::move(shell.stderr_text);
  if (r.exit_code != 0) {
    r.status = kStatusFailed;
    return r;
  }
  r.status = kStatusSuccess;
  publishOutputs(s, ctx, [&](const std::string& source) {
    return source == "stdout"
               ? std::optional<std::string>(base::TrimSpace(r.stdout_ref))
               : std::nullopt;
  });
  return r;
}

Expected<StepResult> executeActionStep(const plan::Step& s,
                                       const StepRefs& refs, RunContext& ctx,
                                       Mode mode, StepResult r) {
  Expected<const action::Action*> act = action::Get(s.action);
  if (!act.ok()) {
    return toolNotFound(s, act.error());
  }
  Expected<StringMap> params = resolveParams(s, refs, ctx, mode);
  if (!params.ok()) {
    return params.error();
  }
  // Only an explained action step names its action.
  auto describe = [&](StepResult& d, Mode m) {
    if (m == Mode::kExplain) {
      d.command = "action: " + s.action;
    }
    d.dry_run_info = (*act)->DryRun(*params);
  };
  if (notExecuted(s, ctx, mode, r, describe)) {
    return r;
  }
  Expected<StringMap> out = timed(r, [&] {
    return s.action == base::kHTTP
               ? action::SendHTTP(*params, httpReach(s, ctx))
               : (*act)->Execute(*params);
  });
  if (!out.ok()) {
    r.status = kStatusFailed;
    r.stderr_ref = out.error().message();
    return r;
  }
  r.status = kStatusSuccess;
  publishOutputs(s, ctx, [&](const std::string& source) {
    auto it = out->find(source);
    return it == out->end() ? std::nullopt
                            : std::optional<std::string>(it->second);
  });
  return r;
}

Expected<StepResult> executeHTTPStep(const plan::Step& s, RunContext& ctx,
                                     Mode mode, StepResult r) {
  const std::string what = "resolving url" + stepClause(s);
  Expected<std::string> url = resolveFor(s.http->url, ctx, what);
  if (!url.ok()) {
    return url.error();
  }
  Expected<void> sendable = checkURLValues(s.http->url, ctx, mode, *url);
  if (!sendable.ok()) {
    return sendable.error().Wrap(what);
  }
  std::string method = s.http->method.empty() ? "GET" : s.http->method;
  r.command = method + " " + *url;
  auto describe = [&](StepResult& d, Mode m) {
    if (m == Mode::kDryRun) {
      d.dry_run_info = "Would send " + method + " to " + *url;
    }
  };
  if (notExecuted(s, ctx, mode, r, describe)) {
    return r;
  }
  // Body and headers are resolved only for a request really sent.
  Expected<StringMap> params =
      httpParams(s, ctx, std::move(*url), std::move(method));
  if (!params.ok()) {
    return params.error();
  }
  return sendHTTP(s, ctx, std::move(*params), std::move(r));
}

}  // namespace fq::engine
