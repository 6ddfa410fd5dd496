# Build conventions shared by every folder.

find_program(ONDREL_CCACHE ccache)
# The launcher runs even without ccache: it removes a precompiled header's old image, which clang would
# otherwise read while writing the new one.
set(_launcher /bin/sh ${PROJECT_SOURCE_DIR}/cmake/ccache-launch)
if(ONDREL_CCACHE)
  # Paths relative to the source tree and no hashed working directory: a clone in another folder (CI, a
  # worktree) hits the cache of this one; no compile definition may hold a path of the tree for that reason.
  # The sloppiness is what precompiled headers (included with -include) need. The inode cache keeps the
  # hashes of headers and precompiled headers between calls: without it every hit rehashes its 70 MB header
  # image, and a hit costs a second of CPU instead of a tenth.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_INODECACHE=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${_launcher} ${ONDREL_CCACHE})
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})

add_compile_options(-Wall -Wextra)
# lld links a test program in a quarter of the CPU time of the default linker, and the tree links about a
# hundred programs, most of them at the end of a build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ONDREL_HAS_LLD)
if(ONDREL_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Everything is built with threads on, so one set of flags fits every target and the precompiled headers
# below can be shared (-pthread defines _REENTRANT, which a precompiled header must agree on).
add_compile_options(-pthread)
add_link_options(-pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # No precompiled headers for clang: its image records the folder it was made in, and every file compiled
  # with it lists that folder's header among its inputs. An image from the cache names another clone, so
  # ccache could not reuse the files' own results in a new clone and recompiled them all.
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()
# Debug info names files relative to the source tree, so objects do not depend on where the tree lies.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

set(ONDREL_FUZZ OFF)
if(ONDREL_SANITIZE STREQUAL "address")
  # Every UndefinedBehaviorSanitizer check but the alignment one, which costs GCC a quarter of the build's
  # compile time for faults that x86 tolerates (AddressSanitizer's bounds checks stay).
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Built by clang the tree also holds the fuzz harnesses (fuzz/): every file gets libFuzzer's coverage
    # instrumentation, a few per cent of compile time. The function check is off: with coverage
    # instrumentation it breaks clang 14 on coroutines ("Cannot represent a difference across sections").
    add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
    set(ONDREL_FUZZ ON)
  endif()
elseif(ONDREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ONDREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ONDREL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Test binaries that also run under ThreadSanitizer join this target (see scripts/test --tsan).
add_custom_target(ondrel_tsan)

set(ONDREL_PCH <string> <string_view> <vector> <map> <unordered_map> <memory> <functional>
    <optional> <variant> <chrono> <mutex> <atomic> <algorithm> <cstdint>)

# Two precompiled headers for the whole tree, one for the libraries and one for the test programs, since
# each costs as much as a few ordinary files. Their owners carry the global flags only; the compilers accept a
# header built that way in a target with extra definitions or another -O level, not with another -fPIC/-fPIE
# or sanitizer setting, hence one owner per kind of output. Called once the outside packages are found.
function(ondrel_precompiled_headers)
  add_library(ondrel_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_precompile_headers(ondrel_pch PRIVATE ${ONDREL_PCH})
  add_executable(ondrel_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/test_main.cpp)
  target_link_libraries(ondrel_pch_test PRIVATE GTest::gtest)
  ondrel_test_optimisation(ondrel_pch_test)
  target_precompile_headers(ondrel_pch_test PRIVATE ${ONDREL_PCH} <gtest/gtest.h>)
  set_target_properties(ondrel_pch_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# ondrel_test_optimisation(<target>): a test program is compiled at -O1 in the optimised builds. Its speed
# hardly matters and -O2 costs it a quarter more compile time; assertions stay on, since no build type here
# defines NDEBUG but Release. The libraries under test keep their own level.
# In the sanitizer builds a test program is compiled at -O0: clang takes twice as long over it at -O1, and the
# libraries it tests, where the tests spend their time, keep their level.
function(ondrel_test_optimisation target)
  if(ONDREL_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  else()
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Unity builds: most of a file's compile time goes on the headers and templates it shares with the other
# files of its target, so each target's sources are compiled a batch at a time, one generated file including
# them all. The generated files include the sources by their path in the tree, never an absolute one, so that
# a clone in another folder still hits the cache. A file with flags of its own (ondrel_lighter_optimisation,
# compile definitions) is compiled alone. Every file of a target must therefore compile beside the others:
# names private to a file stay distinct within its folder.
option(ONDREL_UNITY "Compile each library's and test program's sources in batches" ON)
set(ONDREL_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build (0: the whole target)")
if(ONDREL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes an included .cpp for a header, and warns of each file-private type held by another type there.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# ondrel_unity(<target>): batches the target's sources once the whole tree is configured, when every source
# property (set by the folder or the top level) is known.
function(ondrel_unity target)
  if(ONDREL_UNITY)
    # A deferred call expands its arguments when it runs, hence the EVAL to expand them now.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _ondrel_unity_batches
                              [[${target}]] [[${CMAKE_CURRENT_SOURCE_DIR}]] [[${CMAKE_CURRENT_BINARY_DIR}]])")
  endif()
endfunction()

function(_ondrel_unity_batches target srcdir bindir)
  get_target_property(srcs ${target} SOURCES)
  set(alone)
  set(batch)
  set(batches)
  foreach(src IN LISTS srcs)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${srcdir})
    set(own OFF)
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${src} DIRECTORY ${srcdir} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own OR NOT src MATCHES "\\.cpp$")
      list(APPEND alone ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    list(APPEND batch ${rel})
    list(LENGTH batch size)
    if(size EQUAL ONDREL_UNITY_BATCH)
      list(JOIN batch "|" joined)
      list(APPEND batches ${joined})
      set(batch)
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "|" joined)
    list(APPEND batches ${joined})
  endif()
  set(generated)
  set(index 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "|" ";" batch "${joined}")
    set(content "// Generated by cmake/ondrel.cmake: one batch of ${target}'s sources.\n")
    foreach(rel IN LISTS batch)
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(file ${bindir}/unity/${target}_${index}.cpp)
    # Written only when its content changes, so a new cmake run rebuilds nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND generated ${file})
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${generated})
endfunction()

# Adds every folder below `parent` that has a CMakeLists.txt.
function(ondrel_add_subfolders parent)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${parent}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# ondrel_module(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TSAN] [NO_PCH])
# One static library from the folder's *.cpp (tests and main.cpp excepted) and one test binary from its
# *_test.cpp, registered with CTest. Headers are included from the repository root.
function(ondrel_module target)
  cmake_parse_arguments(M "TSAN;NO_PCH" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(NOT M_NO_PCH)
      target_precompile_headers(${target} REUSE_FROM ondrel_pch)
    endif()
    ondrel_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock ondrel_test_main)
    ondrel_test_optimisation(${target}_test)
    if(NOT M_NO_PCH)
      target_precompile_headers(${target}_test REUSE_FROM ondrel_pch_test)
    endif()
    ondrel_unity(${target}_test)
    # One label per program.
    set(labels unit)
    if(M_TSAN)
      set(labels tsan)
      add_dependencies(ondrel_tsan ${target}_test)
    endif()
    ondrel_test_program(${target}_test ${labels})
  endif()
endfunction()

# ondrel_test_program(<target> <label>): registers a test program with CTest as shards of about
# ONDREL_TEST_SHARD_SIZE cases, each shard one process running its share of the cases (GoogleTest's own
# sharding). A process per case would spend most of the suite's CPU time starting: a program that links the
# media and desktop libraries loads two hundred shared libraries, 90 ms of dynamic linking before its first
# test. The cases are listed once the program is linked, as gtest_discover_tests does, and run from the
# folder of its sources.
set(ONDREL_TEST_SHARD_SIZE 16 CACHE STRING "Test cases per CTest shard of a test program")
function(ondrel_test_program target label)
  set(shards ${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target} -DOUT=${shards}
            -DWORKDIR=${CMAKE_CURRENT_SOURCE_DIR} -DLABEL=${label} -DSHARD_SIZE=${ONDREL_TEST_SHARD_SIZE}
            -DENVIRONMENT=ONDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/test_shards.cmake
    BYPRODUCTS ${shards}
    VERBATIM)
  # Until the program is built CTest reports it as a test that cannot run.
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${stub} "if(EXISTS [==[${shards}]==])\n  include([==[${shards}]==])\nelse()\n"
                     "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${stub})
endfunction()

# ondrel_bench(<name> <source> DEPS ...): a Google Benchmark program, built but not run by the tests;
# bench/run runs every one of them.
function(ondrel_bench name source)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ONDREL_BENCHMARKS ${name})
endfunction()

# ondrel_vectorised_optimisation(<source>...): compiles the folder's sources at -O3 in the optimised builds,
# for loops over pixels that GCC turns into vector code only there: a composition of a window's pixels took
# five times as long at -O2. The sanitizer builds keep their level.
function(ondrel_vectorised_optimisation)
  if(ONDREL_SANITIZE STREQUAL "")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O3>)
  endif()
endfunction()

# ondrel_lighter_optimisation(<source>...): compiles the folder's sources at -O1 (the last -O wins), or at
# -O0 in the sanitizer builds, for template-heavy code whose speed does not matter, where optimising costs most
# of the compile time. In the sanitizer builds such a source skips the precompiled header, which GCC refuses
# at another -O0 setting (__OPTIMIZE__ differs); clang builds use none.
function(ondrel_lighter_optimisation)
  if(ONDREL_SANITIZE STREQUAL "")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O1)
  else()
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O0)
  endif()
  if(NOT ONDREL_SANITIZE STREQUAL "")
    set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
