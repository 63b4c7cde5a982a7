# The version string: major.minor.patch-commit, taken from git when the
# source is a checkout, otherwise from the fallback below.
set(KIVO_BASE_VERSION "0.1.0")
find_package(Git QUIET)
set(KIVO_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND git_commit)
    set(KIVO_COMMIT ${git_commit})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE git_tag OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE tag_result)
  if(tag_result EQUAL 0 AND git_tag MATCHES "^v?([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(KIVO_BASE_VERSION ${CMAKE_MATCH_1})
  endif()
endif()
set(KIVO_VERSION "${KIVO_BASE_VERSION}-${KIVO_COMMIT}")
message(STATUS "kivo version ${KIVO_VERSION}")
