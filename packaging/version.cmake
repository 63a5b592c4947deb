# KESTROVA_VERSION: the latest v* tag and the commits since it (0.1.0-37-gabc1234), or, before the
# first tag, the project version and the commits so far in the same form; the bare project version
# outside a git checkout. Read at configure time (scripts/run, scripts/test and scripts/package
# configure every time).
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
endif()
message(STATUS "kestrova: version ${KESTROVA_VERSION}")
