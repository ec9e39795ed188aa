# What `make install` and `make package` put where: the program, its manual
# page and shell completions (all made at build time from the program itself),
# the example plans and the plan schema.
include(GNUInstallDirs)

set(FQ_SHARE ${CMAKE_BINARY_DIR}/share)
set(FQ_BASH_COMPLETION ${FQ_SHARE}/bash/farrowquill)
set(FQ_ZSH_COMPLETION ${FQ_SHARE}/zsh/_farrowquill)
set(FQ_FISH_COMPLETION ${FQ_SHARE}/fish/farrowquill.fish)
set(FQ_MAN_PAGE ${FQ_SHARE}/man/farrowquill.1)

# The scripts are what `farrowquill completion <shell>` prints.
foreach(shell bash zsh fish)
  string(TOUPPER ${shell} SHELL_UPPER)
  add_custom_command(OUTPUT ${FQ_${SHELL_UPPER}_COMPLETION}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FQ_SHARE}/${shell}
    COMMAND sh -c "\"$1\" completion ${shell} > \"$2\""
      sh $<TARGET_FILE:farrowquill> ${FQ_${SHELL_UPPER}_COMPLETION}
    DEPENDS farrowquill
    VERBATIM)
endforeach()
add_custom_target(fq_completions ALL DEPENDS
  ${FQ_BASH_COMPLETION} ${FQ_ZSH_COMPLETION} ${FQ_FISH_COMPLETION})

# The manual page: the program's own help and version through help2man, the
# README's sections on plans, records, statuses, environment and security,
# and a short include of what neither holds.
find_program(HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter)
if(HELP2MAN AND Python3_FOUND)
  add_custom_command(OUTPUT ${FQ_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FQ_SHARE}/man
    COMMAND sh -c "\"$1\" \"$2\" \"$3\" \"$4\" > \"$5\"" sh
      ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/man/readme-sections
      ${CMAKE_SOURCE_DIR}/README.md $<TARGET_FILE:farrowquill>
      ${FQ_SHARE}/man/readme.h2m
    COMMAND ${HELP2MAN} --no-info --locale=C.UTF-8 --section=1
      --include=${CMAKE_SOURCE_DIR}/man/farrowquill.h2m
      --include=${FQ_SHARE}/man/readme.h2m
      --output=${FQ_MAN_PAGE} $<TARGET_FILE:farrowquill>
    COMMAND gzip -9nf ${FQ_MAN_PAGE}
    DEPENDS farrowquill ${CMAKE_SOURCE_DIR}/man/readme-sections
      ${CMAKE_SOURCE_DIR}/man/farrowquill.h2m ${CMAKE_SOURCE_DIR}/README.md
    VERBATIM)
  add_custom_target(fq_man ALL DEPENDS ${FQ_MAN_PAGE}.gz)
  install(FILES ${FQ_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man or python3 not found: no manual page "
    "(scripts/install-deps installs them)")
endif()

install(TARGETS farrowquill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# bash-completion also looks in ../share/bash-completion/completions beside
# the program's own directory, so this place serves every prefix.
install(FILES ${FQ_BASH_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${FQ_FISH_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh looks in vendor-completions under /usr and in site-functions under
# /usr/local; the prefix is known only when installing (cpack sets its own).
install(CODE "
  set(zsh_dir site-functions)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir vendor-completions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${zsh_dir}\"
    TYPE FILE FILES \"${FQ_ZSH_COMPLETION}\")
")
install(FILES ${CMAKE_SOURCE_DIR}/schema/plan.schema.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/farrowquill)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/farrowquill/examples
  FILES_MATCHING PATTERN "*.yaml")

# `make package`: a Debian package for /usr. libcurl is opened at run time, so
# no library scan finds it; it is named here beside what the scan finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME farrowquill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "farrowquill maintainers <farrowquill@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Declarative runbook executor for AI agents")
set(CPACK_PACKAGE_DESCRIPTION
  "Validates, explains, dry-runs and runs YAML runbooks (plans) of shell \
commands, file and JSON edits and HTTP requests, and serves them as Model \
Context Protocol tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
