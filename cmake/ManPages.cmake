# Manual pages of the tools, made at build time from their --help and --version with
# help2man (Debian's help2man package); without it, or when the build's programs cannot
# run here (cross builds), there are none.
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(NURVA_HELP2MAN help2man)
if(NOT NURVA_HELP2MAN)
  message(STATUS "nurva: help2man not found, no manual pages")
  return()
endif()

set(nurva_man_dir ${CMAKE_BINARY_DIR}/man)
set(nurva_man_pages "")
# target, page name, one-line description
foreach(entry "nurva_cli|nurva|command-line host for NURVA device programmers"
              "nurva-sim|nurva-sim|virtual NURVA programmers on a bus of Unix sockets")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 page)
  list(GET parts 2 what)
  if(NOT TARGET ${target})
    continue()
  endif()
  add_custom_command(OUTPUT ${nurva_man_dir}/${page}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${nurva_man_dir}
    COMMAND ${NURVA_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${what}
      --version-string=${PROJECT_VERSION} --output=${nurva_man_dir}/${page}.1 $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Manual page ${page}.1"
    VERBATIM)
  list(APPEND nurva_man_pages ${nurva_man_dir}/${page}.1)
endforeach()
if(nurva_man_pages)
  add_custom_target(man_pages ALL DEPENDS ${nurva_man_pages})
  install(FILES ${nurva_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
