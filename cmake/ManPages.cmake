# Manual pages, compressed as Debian installs them, under share/man/manN.
#
#   quelt_add_man_page(TARGET program SECTION 1 SUMMARY "what it does" [NAME page] [INCLUDE file.h2m ...]
#                      [COMMANDS] [COMPONENT component])
# writes the page of a built program from its own --help with help2man (cmake/man_page.py): INCLUDE files add the
# sections a help cannot hold (help2man's [SECTION] format), COMMANDS adds every subcommand's help. The page is
# rebuilt with the program, so it never drifts from it, and a test (man-page-NAME) checks that every option the
# program's help lists is in the page.
#
#   quelt_add_man_page(PAGE file.3 SECTION 3 [COMPONENT component])
# compresses and installs a page written by hand.
#
# Nothing is made for Windows, for a cross build (the program cannot run here) or without help2man.
find_program(QUELT_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter)
set(QUELT_MAN_PAGES OFF)
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND NOT QUELT_BUILD_FUZZ)
  if(QUELT_HELP2MAN AND Python3_FOUND)
    set(QUELT_MAN_PAGES ON)
  else()
    message(WARNING "help2man or python3 not found: no manual pages (scripts/setup-debian installs them)")
  endif()
endif()

function(quelt_add_man_page)
  cmake_parse_arguments(PARSE_ARGV 0 arg "COMMANDS" "TARGET;PAGE;NAME;SECTION;SUMMARY;COMPONENT" "INCLUDE")
  if(NOT QUELT_MAN_PAGES)
    return()
  endif()
  if(NOT arg_SECTION)
    message(FATAL_ERROR "quelt_add_man_page: SECTION is required")
  endif()
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT tools)
  endif()
  if(arg_PAGE)
    get_filename_component(name ${arg_PAGE} NAME_WE)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${arg_SECTION}.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${Python3_EXECUTABLE} -c
              "import gzip,sys; gzip.GzipFile(sys.argv[2],'wb',9,mtime=0).write(open(sys.argv[1],'rb').read())"
              ${arg_PAGE} ${page}
      DEPENDS ${arg_PAGE} COMMENT "Compressing the manual page ${name}(${arg_SECTION})" VERBATIM)
  else()
    if(NOT arg_TARGET OR NOT arg_SUMMARY)
      message(FATAL_ERROR "quelt_add_man_page: TARGET and SUMMARY are required")
    endif()
    set(name ${arg_NAME})
    if(NOT name)
      set(name ${arg_TARGET})
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${arg_SECTION}.gz)
    set(options)
    foreach(include IN LISTS arg_INCLUDE)
      list(APPEND options --include ${include})
    endforeach()
    if(arg_COMMANDS)
      list(APPEND options --commands)
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E env ${QUELT_SANITIZER_OPTIONS}
              ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/man_page.py --program $<TARGET_FILE:${arg_TARGET}>
              --name ${name} --section ${arg_SECTION} --summary ${arg_SUMMARY} --version ${PROJECT_VERSION}
              --help2man ${QUELT_HELP2MAN} ${options} --output ${page}
      DEPENDS ${arg_TARGET} ${arg_INCLUDE} ${PROJECT_SOURCE_DIR}/cmake/man_page.py
      COMMENT "Writing the manual page ${name}(${arg_SECTION}) from ${name} --help" VERBATIM)
    if(QUELT_BUILD_TESTS)
      set(check ${CMAKE_COMMAND} -E env ${QUELT_SANITIZER_OPTIONS} ${Python3_EXECUTABLE}
                ${PROJECT_SOURCE_DIR}/tests/man/check_man_page.py --program $<TARGET_FILE:${arg_TARGET}> --page ${page})
      if(arg_COMMANDS)
        list(APPEND check --commands)
      endif()
      add_test(NAME man-page-${name} COMMAND ${check})
    endif()
  endif()
  add_custom_target(man-${name}-${arg_SECTION} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION} COMPONENT ${arg_COMPONENT})
endfunction()
