# Writes the header that holds the program's version text, run at every build:
# the project version, and the git revision when the source is a checkout.
# The file is rewritten only when its text changes, so a build without a new
# commit recompiles nothing.
# A source tree unpacked inside some other checkout is not a checkout itself.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel --short=12 HEAD
  OUTPUT_VARIABLE lines
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE not_a_checkout
  ERROR_QUIET)
set(text "${VERSION}")
string(REPLACE "\n" ";" lines "${lines}")
list(LENGTH lines count)
if(NOT not_a_checkout AND count EQUAL 2)
  list(GET lines 0 toplevel)
  list(GET lines 1 revision)
  file(REAL_PATH "${SOURCE_DIR}" source_dir)
  file(REAL_PATH "${toplevel}" toplevel)
  if(NOT toplevel STREQUAL source_dir)
    set(not_a_checkout 1)
  endif()
endif()
if(NOT not_a_checkout)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" diff-index --quiet HEAD --
    RESULT_VARIABLE modified
    ERROR_QUIET)
  if(modified)
    set(revision "${revision}-modified")
  endif()
  set(text "${VERSION} (git ${revision})")
endif()
set(header "// Generated at build time from CMakeLists.txt and the git revision.
#pragma once

namespace fq::cmd {

inline constexpr char kVersion[] = \"${text}\";

}  // namespace fq::cmd
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUTPUT}" "${header}")
endif()
