# Helpers that keep the per-folder CMake files short: every folder builds one static library
# from the sources it holds, and every test folder builds one test executable.

# qs_library(<name> [DEPS <targets>...] [PCH <headers>...])
# Builds qs_<name> from the folder's *.cpp files. Files ending in _win.cpp are Windows-only and
# never built here; files ending in _linux.cpp are this platform's side of a platform split.
function(qs_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  if(NOT sources)
    add_library(qs_${name} INTERFACE)
    target_link_libraries(qs_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(qs_${name} STATIC ${sources})
  # Unity batches: the build machine may have two cores, and most of a file's compile time goes to
  # headers that every file of a folder shares. Helpers private to a file must therefore have
  # names of their own within the folder.
  set_target_properties(qs_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(qs_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qs_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(qs_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# qs_test_executable(<folder> [DEPS <targets>...])
# Builds tests_<folder> from tests/<folder>/*.cpp plus the shared test main, and registers one
# CTest test per source file, running only the Boost.Test suite named after that file. A line
# "// Labels: a b" in a test file gives its CTest labels; "// Fixtures: x" names the CTest
# fixtures (servers) it needs; "// Timeout: N" raises CTest's limit of 300 s for a test whose
# one scenario is long by nature. Sanitizer builds scale every limit (QS_TEST_TIMEOUT_SCALE).
set(QS_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit (sanitizer builds run slower)")
function(qs_test_executable folder)
  cmake_parse_arguments(ARG "" "" "DEPS;WIRING" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
  # WIRING <header> <function>: the layer wiring the program calls before its first test.
  if(ARG_WIRING)
    list(GET ARG_WIRING 0 QS_WIRING_HEADER)
    list(GET ARG_WIRING 1 QS_WIRING_FUNCTION)
    set(wiring_source ${CMAKE_CURRENT_BINARY_DIR}/wiring/${target}_LayerWiring.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/tests/support/LayerWiring.cpp.in ${wiring_source} @ONLY)
    target_sources(${target} PRIVATE ${wiring_source})
    set_source_files_properties(${wiring_source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_link_libraries(${target} PRIVATE qs_testsupport ${ARG_DEPS})
  target_precompile_headers(${target} REUSE_FROM tests_pch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp
    TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  foreach(src ${sources})
    get_filename_component(suite ${src} NAME_WE)
    set(test_name ${folder}.${suite})
    # Cases declared with *qs::test::needsOtherUser() (tests/support/OtherUser.h) run as a test of
    # their own, which CTest reports as skipped, with Boost.Test's reason in its output, where no
    # second local user can be had; the file's test leaves them out.
    file(READ ${src} content)
    string(REGEX MATCHALL "BOOST_[A-Z_]*TEST_CASE\\([ ]*[A-Za-z0-9_]+[ ]*,[^{]*needsOtherUser\\(\\)" other_user_cases "${content}")
    set(other_user_names "")
    foreach(match ${other_user_cases})
      string(REGEX REPLACE "^BOOST_[A-Z_]*TEST_CASE\\([ ]*([A-Za-z0-9_]+).*" "\\1" name "${match}")
      list(APPEND other_user_names ${name})
    endforeach()
    set(test_names ${test_name})
    if(other_user_names)
      list(JOIN other_user_names "," other_user_filter)
      string(REGEX MATCHALL "BOOST_[A-Z_]*TEST_CASE\\(" all_cases "${content}")
      list(LENGTH all_cases case_count)
      list(LENGTH other_user_names other_user_count)
      set(test_names "")
      # A file of second-user cases alone has no test of the rest.
      if(case_count GREATER other_user_count)
        add_test(NAME ${test_name} COMMAND ${target} --run_test=${suite} --run_test=!@otheruser --log_level=message)
        set(test_names ${test_name})
      endif()
      add_test(NAME ${test_name}.otherUser COMMAND ${target} --run_test=${suite}/${other_user_filter} --log_level=test_suite)
      set_tests_properties(${test_name}.otherUser PROPERTIES SKIP_REGULAR_EXPRESSION "skipped because precondition failed")
      list(APPEND test_names ${test_name}.otherUser)
    else()
      add_test(NAME ${test_name} COMMAND ${target} --run_test=${suite} --log_level=message)
    endif()
    foreach(each ${test_names})
      file(STRINGS ${src} label_line REGEX "^// Labels:" LIMIT_COUNT 1)
      file(STRINGS ${src} fixture_line REGEX "^// Fixtures:" LIMIT_COUNT 1)
      set_property(TEST ${each} PROPERTY ENVIRONMENT
        "QS_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp" "QS_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QS_BINARY_DIR=${CMAKE_BINARY_DIR}"
        "TMPDIR=${QS_TEST_SYSTEM_TMP}")
      file(STRINGS ${src} timeout_line REGEX "^// Timeout:" LIMIT_COUNT 1)
      set(timeout 300)
      if(timeout_line)
        string(REGEX REPLACE "^// Timeout:[ ]*" "" timeout "${timeout_line}")
      endif()
      math(EXPR timeout "${timeout} * ${QS_TEST_TIMEOUT_SCALE}")
      set_property(TEST ${each} PROPERTY TIMEOUT ${timeout})
      if(label_line)
        string(REGEX REPLACE "^// Labels:[ ]*" "" labels "${label_line}")
        string(REPLACE " " ";" labels "${labels}")
        set_property(TEST ${each} PROPERTY LABELS ${labels})
      endif()
      if(fixture_line)
        string(REGEX REPLACE "^// Fixtures:[ ]*" "" fixtures "${fixture_line}")
        string(REPLACE " " ";" fixtures "${fixtures}")
        set_property(TEST ${each} PROPERTY FIXTURES_REQUIRED ${fixtures})
      endif()
    endforeach()
    if(other_user_names)
      set_property(TEST ${test_name}.otherUser APPEND PROPERTY LABELS otheruser selfcheck)
      # A change of that list in this file must reach the test's filters.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    endif()
  endforeach()
endfunction()
