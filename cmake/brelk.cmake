# Sanitizer builds, what scripts/test and scripts/stress build, each into a
# directory of its own: BRELK_SANITIZE=address is AddressSanitizer with
# LeakSanitizer and UndefinedBehaviorSanitizer, =thread ThreadSanitizer. The
# flags reach every target, the precompiled headers' donors included, and
# every program links cmake/sanitizer_options.cpp: the runtimes read their
# options and suppressions from it, so a program a test starts with an
# environment of its own runs as strictly as the test itself.
set(BRELK_SANITIZE "" CACHE STRING "Build with sanitizers: address or thread")
set_property(CACHE BRELK_SANITIZE PROPERTY STRINGS "" address thread)
if(BRELK_SANITIZE STREQUAL "address")
  # Not the vptr check: it reads the object through a pipe, which a program
  # out of descriptors cannot make, and the tests that take them all away
  # would see every virtual call reported.
  set(brelk_sanitizer_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(BRELK_SANITIZE STREQUAL "thread")
  set(brelk_sanitizer_flags -fsanitize=thread)
  # ThreadSanitizer does not model fences, and GCC warns at each. Asio fences
  # a handler's memory as it passes between threads, a handoff its
  # scheduler's locks order all the same, and those the sanitizer sees; the
  # one fence left is the acquire of Asio's own reference counts.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-Wno-tsan)
elseif(NOT BRELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BRELK_SANITIZE=${BRELK_SANITIZE}: address or thread")
endif()
if(BRELK_SANITIZE)
  add_compile_options(${brelk_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${brelk_sanitizer_flags})
  add_library(brelk_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  # Named by its path: a program a test starts has no PATH to find it by, and
  # without it a report shows bare addresses.
  find_program(BRELK_SYMBOLIZER NAMES llvm-symbolizer addr2line)
  if(BRELK_SYMBOLIZER)
    target_compile_definitions(brelk_sanitizer_options PRIVATE BRELK_SYMBOLIZER="${BRELK_SYMBOLIZER}")
  endif()
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:brelk_sanitizer_options>")
  # A report from a program whose standard error reaches the test's output
  # fails the test even where that program's end is not looked at.
  set(brelk_sanitizer_properties
    FAIL_REGULAR_EXPRESSION "ERROR: (Address|Leak)Sanitizer|: runtime error: |WARNING: ThreadSanitizer")
endif()

# Precompiled headers: the Boost, standard and test-framework headers that
# most sources reach are parsed once per build instead of once per source.
# Every library and test program shares one of two headers (cmake/pch), so
# each is compiled once; a target made without the functions below takes
# them by brelk_precompile(<target> LIBRARY|TEST). Off by default under a
# compiler launcher: a compile cache cannot reuse compiles that read one.
if(CMAKE_CXX_COMPILER_LAUNCHER OR "$ENV{CMAKE_CXX_COMPILER_LAUNCHER}")
  set(brelk_pch_default OFF)
else()
  set(brelk_pch_default ON)
endif()
option(BRELK_PRECOMPILE_HEADERS "Share precompiled Boost and test headers across targets" ${brelk_pch_default})

# Unity builds: each target's sources are compiled in batches of eight, one
# translation unit a batch, so the Asio, Beast and JSON templates they share
# are instantiated once a batch instead of once a source: a whole build takes
# about half the processor time. A source that cannot share its batch sets
# SKIP_UNITY_BUILD_INCLUSION.
option(BRELK_UNITY_BUILD "Compile each target's sources in batches" ON)
set(CMAKE_UNITY_BUILD ${BRELK_UNITY_BUILD})
if(BRELK_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A batch includes its sources, so GCC takes every type of an anonymous
  # namespace used in a coroutine's frame for one used in a header's type.
  add_compile_options(-Wno-subobject-linkage)
endif()

# A test program's own sources are scaffolding around the libraries it tests:
# built without optimization they compile in two thirds of the time.
function(brelk_test_optimization target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithLines>:-O0>")
endfunction()

# The target that builds the shared header of that kind, made on first use;
# it links what sets the same definitions as the targets that reuse it.
function(brelk_pch_donor kind out)
  set(donor brelk_pch_${kind})
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
    target_link_libraries(${donor} PRIVATE Boost::json)
    if(kind STREQUAL "test")
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
      brelk_test_optimization(${donor})
    endif()
    target_precompile_headers(${donor} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.h)
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# brelk_precompile(<target> LIBRARY|TEST): the target's sources start from
# the shared precompiled header of that kind.
function(brelk_precompile target kind)
  if(NOT BRELK_PRECOMPILE_HEADERS)
    return()
  endif()
  string(TOLOWER ${kind} kind)
  if(kind STREQUAL "library")
    set(kind library)
  elseif(NOT kind STREQUAL "test")
    message(FATAL_ERROR "brelk_precompile(${target} ${kind}): LIBRARY or TEST")
  endif()
  brelk_pch_donor(${kind} donor)
  target_precompile_headers(${target} REUSE_FROM ${donor})
  # A header is used only under the definitions it was compiled with, and
  # Boost.JSON's are among them.
  target_link_libraries(${target} PRIVATE Boost::json)
endfunction()

# brelk_library(<name> SOURCES ... DEPS ... [NO_PRECOMPILED_HEADERS]): one
# static library per layer. NO_PRECOMPILED_HEADERS is for a library whose
# dependencies bring compile flags of their own (a pkg-config package's
# -pthread), under which the shared header cannot be used.
function(brelk_library name)
  cmake_parse_arguments(ARG "NO_PRECOMPILED_HEADERS" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NO_PRECOMPILED_HEADERS)
    brelk_precompile(${name} LIBRARY)
  endif()
endfunction()

# brelk_tests(<name> SOURCES ... DEPS ... [NO_PRECOMPILED_HEADERS]
# [TIMEOUT seconds]): one GoogleTest binary per library, registered with
# CTest test by test so failures are named, each test labelled with its
# binary's name (`ctest -L brelk_http_test`). TIMEOUT (300 unless given) is
# for a binary whose tests do a long series of requests.
function(brelk_tests name)
  cmake_parse_arguments(ARG "NO_PRECOMPILED_HEADERS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BRELK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    BRELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  brelk_test_optimization(${name})
  if(NOT ARG_NO_PRECOMPILED_HEADERS)
    brelk_precompile(${name} TEST)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name} ${brelk_sanitizer_properties})
endfunction()

# brelk_archive(<target> <archive>... [DEPS ...]): an imported target of the
# archives named, in link order (each may use the ones after it), and what
# they use in turn. The cache entries are this project's own, so a build
# tree that found a library's shared object before looks again.
function(brelk_archive target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(previous "")
  foreach(archive IN LISTS ARG_UNPARSED_ARGUMENTS)
    string(MAKE_C_IDENTIFIER "BRELK_ARCHIVE_${archive}" var)
    string(TOUPPER ${var} var)
    find_library(${var} ${archive} REQUIRED)
    set(part ${target}_${archive})
    string(MAKE_C_IDENTIFIER ${part} part)
    add_library(${part} STATIC IMPORTED)
    set_target_properties(${part} PROPERTIES IMPORTED_LOCATION ${${var}})
    if(previous)
      set_property(TARGET ${previous} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${part})
    endif()
    set(previous ${part})
    list(APPEND parts ${part})
  endforeach()
  set_property(TARGET ${previous} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_DEPS})
  add_library(${target} INTERFACE IMPORTED)
  list(GET parts 0 first)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES ${first})
endfunction()
