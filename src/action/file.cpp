// The "file.write" and "file.append" actions.
#include <fcntl.h>

#include <cerrno>

#include "action/actions.h"
#include "base/base.h"

namespace fq::action {
namespace {

// The path without its last element, cleaned; "." for a path without "/".
std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that the root survives: "/f" gives "/", not an empty text, and "a/b/c"
  // gives "a/b/".
  return base::CleanPath(path.substr(0, slash + 1));
}

// Nothing is checked here: absent content counts as 0 bytes and an absent path prints as nothing.
std::string describe(const char* verb, const StringMap& params) {
  return std::string("Would ") + verb + " " +
         std::to_string(param(params, "content").size()) + " bytes to " +
         param(params, "path");
}

// The path and content, both required, with the parents of the path made.
Expected<void> prepare(std::string_view name, const StringMap& params) {
  const std::string prefix = std::string(name) + ": ";
  if (param(params, "path").empty()) {
    return Error(prefix + "missing required param 'path'");
  }
  // An absent parameter reads as empty, so explicitly empty content is refused too.
  if (param(params, "content").empty()) {
    return Error(prefix + "missing required param 'content'");
  }
  // This comes before any directory is made, so a path with a NUL byte leaves nothing behind on
  // disk.
  Expected<void> whole = noNul(name, "path", param(params, "path"));
  if (!whole.ok()) {
    return whole;
  }
  Expected<void> made = base::MakeDirs(parentDir(param(params, "path")));
  if (!made.ok()) {
    return made.error().Wrap(name);
  }
  return {};
}

Expected<void> append(const std::string& path, std::string_view data) {
  // O_APPEND puts each write at the current end of the file, even if another process has extended
  // it meanwhile; O_CREAT lets the first append start the file.
  Expected<base::UniqueFd> fd =
      base::OpenForWriting(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.ok()) {
    return fd.error();
  }
  // An error of the close is not the append's failure.
  return base::WriteAll(fd->get(), {data}, path);
}

}  // namespace

std::string FileWrite::DryRun(const StringMap& params) const {
  return describe("write", params);
}

Expected<StringMap> FileWrite::Execute(const StringMap& params) const {
  // Parents made here stay in place even when the write below fails.
  Expected<void> ready = prepare("file.write", params);
  if (!ready.ok()) {
    return ready.error();
  }
  const std::string& path = param(params, "path");
  Expected<void> written = base::ReplaceFile(path, param(params, "content"));
  if (!written.ok()) {
    return written.error().Wrap("file.write");
  }
  // The path goes back as the caller gave it, not cleaned.
  return StringMap{{"path", path}};
}

std::string FileAppend::DryRun(const StringMap& params) const {
  return describe("append", params);
}

Expected<StringMap> FileAppend::Execute(const StringMap& params) const {
  Expected<void> ready = prepare("file.append", params);
  if (!ready.ok()) {
    return ready.error();
  }
  const std::string& path = param(params, "path");
  // The file is opened in place, so existing content stays and a failure midway can leave part of
  // the new data behind.
  Expected<void> written = append(path, param(params, "content"));
  if (!written.ok()) {
    return written.error().Wrap("file.append");
  }
  return StringMap{{"path", path}};
}

}  // namespace fq::action
