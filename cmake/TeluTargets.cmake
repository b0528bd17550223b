# One library per source folder; its sources are the folder's *.cpp files, so
# adding a file needs no edit here. A folder without sources yet gives an
# interface library, so dependents link the same way before and after.
function(telu_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DEPS;DIRS;SYSTEM_INCLUDES" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    if(ARG_SHARED)
      add_library(${name} SHARED ${sources})
    else()
      add_library(${name} STATIC ${sources})
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} SYSTEM PUBLIC ${ARG_SYSTEM_INCLUDES})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} SYSTEM INTERFACE ${ARG_SYSTEM_INCLUDES})
  endif()
endfunction()

# A test program's time limit only catches a hang: a service shard took
# 1228 s at a load of 30 on 8 cores, and the limit leaves twice that.
set(TELU_TEST_TIMEOUT 3000 CACHE STRING "Seconds a test program may run before ctest ends it")

# One test program per source folder (with the SUBDIRS that mirror the
# folder's own), labelled with the folder's name; one
# ctest entry per program so that a program's database instance is shared by
# all its tests. A long program may be split into SHARDS entries, each with
# an instance of its own, so that its tests wait in parallel instead of
# making the run's longest path; the program picks its share of whole test
# suites itself (tests/support/TestMain.cpp).
function(telu_test_program folder)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(subdir IN LISTS ARG_SUBDIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${subdir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${folder}_tests ${sources})
  target_link_libraries(${folder}_tests PRIVATE ${ARG_DEPS} telu_test_support)
  # GoogleTest's header is most of a test file's compile time: parsed once
  # per program.
  target_precompile_headers(${folder}_tests PRIVATE <gtest/gtest.h>)
  # CI compiles the test files six at a time: their headers are most of
  # each file's compile time and are then parsed once for six.
  if(TELU_UNITY)
    set_target_properties(${folder}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  # The test code itself is compiled without optimisation, a quarter quicker
  # (the assertion macros are most of it); the code under test keeps the
  # build's own flags.
  target_compile_options(${folder}_tests PRIVATE -O0)
  # Under the sanitizers the code under test carries both checkers; the
  # test code itself keeps the address checker only, which halves its share
  # of the build (the undefined-behaviour checks are most of an assertion
  # macro's code), and without its watch on each local's scope: every
  # assertion macro opens scopes, and that watch was a fifth of the rest.
  if(SANITIZE)
    target_compile_options(${folder}_tests PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
  endif()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${folder}_tests COMMAND ${folder}_tests)
    # Started next after the shards, before the tools' and benchmarks' short
    # entries: the longest of these (the platform's, two minutes) started
    # last and ended each run alone on two cores.
    set_tests_properties(${folder}_tests PROPERTIES LABELS ${folder} TIMEOUT ${TELU_TEST_TIMEOUT} COST 500)
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(name ${folder}_tests_${index})
    # Each shard runs a copy of the program of its own: tests that end every
    # other process of their own executable then never reach another shard.
    # A hard link is a name of its own for /proc/<pid>/exe, and costs no copy.
    set(program $<TARGET_FILE_DIR:${folder}_tests>/${name})
    add_custom_command(TARGET ${folder}_tests POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f ${program}
      COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:${folder}_tests> ${program})
    add_test(NAME ${name} COMMAND ${program})
    # The shards are the run's longest entries: started first, they leave
    # the short programs to fill the end.
    set_tests_properties(${name} PROPERTIES LABELS ${folder} TIMEOUT ${TELU_TEST_TIMEOUT} COST 1000
      ENVIRONMENT "TELU_TEST_SHARDS=${ARG_SHARDS};TELU_TEST_SHARD=${index}")
  endforeach()
endfunction()
