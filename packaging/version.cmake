# KESTROVA_VERSION: the latest v* tag and the commits since it (0.1.0-37-gabc1234), or, before the
# first tag, the project version and the commits so far in the same form; the bare project version
# outside a git checkout. Read at configure time; a commit or checkout configures again.
find_package(Git QUIET)
set(KESTROVA_VERSION "${PROJECT_VERSION}")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --long --match "v[0-9]*" --abbrev=7
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE described RESULT_VARIABLE described_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_rc EQUAL 0 AND described MATCHES "^v(.+)$")
    set(KESTROVA_VERSION "${CMAKE_MATCH_1}")
  else()
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE commits RESULT_VARIABLE commits_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE hash RESULT_VARIABLE hash_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commits_rc EQUAL 0 AND hash_rc EQUAL 0)
      set(KESTROVA_VERSION "${PROJECT_VERSION}-${commits}-g${hash}")
    endif()
  endif()
  # Configure again when HEAD moves: HEAD names the branch, the branch's ref file the commit (or
  # packed-refs once git has packed it), and a new tag lands in refs/tags.
  execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(what HEAD packed-refs refs/tags ${branch})
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${what}"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(path AND EXISTS "${path}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
endif()
message(STATUS "kestrova: version ${KESTROVA_VERSION}")
