# Shared build settings: warnings, sanitizers, dependencies for both builds,
# and helpers that each library folder uses to declare itself and its tests.

# The repository's folder (the fuzz targets' tree has a source folder of its own).
get_filename_component(hoplark_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

# Compiler output is cached outside the repository (ccache's own folder in the
# user's cache), so a fresh checkout rebuilds quickly. Nothing compiled names
# the checkout's folder: paths in __FILE__ (GoogleTest's failure lines) and in
# the debug information are written relative to the repository, the compiler
# cache hashes paths below it relatively, and test programs find what they
# test from their own folder (hoplark_test_paths). A clone at another path
# then reuses the cached output whole.
find_program(HOPLARK_CCACHE ccache)
if(HOPLARK_CCACHE)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${hoplark_root} CCACHE_NOHASHDIR=1 ${HOPLARK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
add_compile_options(-ffile-prefix-map=${hoplark_root}/=)

add_library(hoplark_options INTERFACE)
target_compile_options(hoplark_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${HOPLARK_WERROR}>:-Werror>)
# asio's coroutine code trips this false positive on g++ 12.
target_compile_options(hoplark_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
# In a unity build each .cpp file is included into the batch's source, so g++
# takes every type of a file's own (in an unnamed namespace, a lambda, a
# coroutine's frame) for one that a header gives internal linkage, and warns.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(hoplark_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(HOPLARK_SANITIZE AND NOT WIN32)
  target_compile_options(hoplark_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(hoplark_options INTERFACE -fsanitize=address,undefined)
endif()
if(HOPLARK_TSAN AND NOT WIN32)
  target_compile_options(hoplark_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(hoplark_options INTERFACE -fsanitize=thread)
endif()

# The sanitized debug trees are large (UBSan's check data and the debug
# information in every test program), and a CI machine's disk can be small.
# None of this changes what is compiled, so cached compiler output stays valid:
# archives only point at their objects, linked programs carry their debug
# sections compressed, and the ASan build links position-dependent programs,
# which drops the hundreds of megabytes of load-time relocations that UBSan's
# check data costs a position-independent one.
if(NOT WIN32)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
  target_link_options(hoplark_options INTERFACE -Wl,--compress-debug-sections=zlib)
  # GNU gold (part of binutils) links these large programs in about a third
  # of the default linker's time, which a 2-core machine pays for every test
  # program.
  # (The clang-built fuzz targets keep their own linker: gold warns about
  # clang's sanitizer runtime.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(hoplark_options INTERFACE -fuse-ld=gold)
  endif()
  if(HOPLARK_SANITIZE)
    target_link_options(hoplark_options INTERFACE -no-pie)
  endif()
endif()

find_package(Threads REQUIRED)

# Asio picks its thread type when its headers are first read: with mingw it
# builds posix_thread only where <thread> or <mutex> came first (they define
# _POSIX_THREADS), and win_thread elsewhere. A program built from both kinds
# keeps one io_context shutdown, whose join cannot end the other kind's timer
# thread, which then writes into the freed io_context. So the choice is made
# here, once for every file of both builds, and Asio offers no way to turn
# pthreads off: posix_thread (its mutexes and events stay Windows' own). That
# takes ASIO_HAS_THREADS too, which Asio would otherwise define from the
# compiler's flags (mingw's -pthread leaves it out, and Asio then builds
# null_thread). A header read before anything else checks that Asio took
# both, and a test (hoplark_check_asio_threads) checks each built Windows
# program.
set(hoplark_asio_definitions ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_THREADS ASIO_HAS_PTHREADS)
set(hoplark_asio_check $<$<COMPILE_LANGUAGE:CXX>:-include$<SEMICOLON>${hoplark_root}/cmake/asio_threads_check.h>)

if(WIN32)
  # The cross-built prefix from tools/windows-deps, and a small include folder
  # with only the header-only libraries, so /usr/include never reaches mingw.
  # Asked at every configure, and a change to the script configures again:
  # a warm cache answers at once, a cold one builds what is missing.
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/windows-deps
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/windows-deps failed")
  endif()
  string(REGEX REPLACE ".*\n" "" out "${out}")
  set(HOPLARK_WINDOWS_DEPS ${out} CACHE PATH "cross-built dependencies" FORCE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/windows-deps)
  set(hoplark_header_only ${CMAKE_BINARY_DIR}/header-only)
  # {fmt} comes compiled from the prefix; a link left by an older tree goes.
  file(REMOVE ${hoplark_header_only}/fmt)
  foreach(d asio nlohmann)
    if(NOT EXISTS ${hoplark_header_only}/${d})
      file(MAKE_DIRECTORY ${hoplark_header_only})
      file(CREATE_LINK /usr/include/${d} ${hoplark_header_only}/${d} SYMBOLIC)
    endif()
  endforeach()
  if(NOT EXISTS ${hoplark_header_only}/asio.hpp)
    file(CREATE_LINK /usr/include/asio.hpp ${hoplark_header_only}/asio.hpp SYMBOLIC)
  endif()
  add_library(hoplark_deps INTERFACE)
  target_include_directories(hoplark_deps SYSTEM INTERFACE ${hoplark_header_only} ${HOPLARK_WINDOWS_DEPS}/include)
  target_compile_definitions(hoplark_deps INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
    WIN32_LEAN_AND_MEAN UNICODE _UNICODE NGTCP2_STATICLIB UTF8PROC_STATIC CARES_STATICLIB
    ${hoplark_asio_definitions})
  target_compile_options(hoplark_deps INTERFACE ${hoplark_asio_check})
  set(L ${HOPLARK_WINDOWS_DEPS}/lib)
  target_link_libraries(hoplark_deps INTERFACE
    ${L}/libngtcp2_crypto_gnutls_static.a ${L}/libngtcp2_static.a ${L}/libgnutls.a ${L}/libhogweed.a ${L}/libnettle.a
    ${L}/libutf8proc.a ${L}/libcares.a ${L}/libfmt.a
    atomic advapi32 crypt32 ncrypt bcrypt ws2_32 mswsock iphlpapi)
  target_link_options(hoplark_deps INTERFACE -static -static-libgcc -static-libstdc++)
  list(APPEND CMAKE_FIND_ROOT_PATH ${HOPLARK_WINDOWS_DEPS})
  set(GTest_DIR ${HOPLARK_WINDOWS_DEPS}/lib/cmake/GTest)
  find_package(GTest REQUIRED)
else()
  find_package(PkgConfig REQUIRED)
  # gmp: the key code sets GMP's memory functions, which nettle's public-key
  # code takes its scratch from (the Windows build has them in nettle's
  # mini-gmp).
  pkg_check_modules(DEPS REQUIRED IMPORTED_TARGET
    libngtcp2 libngtcp2_crypto_gnutls gnutls nettle hogweed gmp libutf8proc libcares fmt)
  # The Linux stand-in's H.264 encoder; the windows build never links it.
  pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
  # SIMD picture scaling for the stand-in capture (Debian's libyuv-dev ships
  # no pkg-config file); native only.
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  find_path(LIBYUV_INCLUDE_DIR libyuv/scale_argb.h REQUIRED)
  add_library(hoplark_deps INTERFACE)
  target_link_libraries(hoplark_deps INTERFACE PkgConfig::DEPS Threads::Threads)
  target_compile_definitions(hoplark_deps INTERFACE ${hoplark_asio_definitions})
  target_compile_options(hoplark_deps INTERFACE ${hoplark_asio_check})
  if(NOT HOPLARK_NO_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/halves.cmake)
# "win|posix|linux", for the patterns below.
string(REPLACE ";" "|" hoplark_halves "${hoplark_windows_halves};${hoplark_native_halves}")

# hoplark_sources(out dir): the .cpp files below dir that this platform
# compiles: portable files anywhere, and its own halves.
function(hoplark_sources out dir)
  if(WIN32)
    string(REPLACE ";" "|" other "${hoplark_native_halves}")
  else()
    string(REPLACE ";" "|" other "${hoplark_windows_halves}")
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(kept)
  foreach(f ${all})
    file(RELATIVE_PATH rel ${dir} ${f})
    if(NOT rel MATCHES "(^|/)(${other})/")
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# hoplark_library(name [EXCLUDE dir ...] [TEST_EXCLUDE regex ...] [LIBS ...] [TEST_LIBS ...]
#                 [WINGS dir ...] [WINE_ALONE case ...]):
# the library of this folder, made of the platform's sources below src/ (one
# folder per module), and its tests, likewise below tests/. EXCLUDE names
# folders right under src/ and tests/ that belong to another target of the
# same folder; TEST_EXCLUDE, paths below tests/ (regular expressions) that do.
# WINGS names folders right under src/ and tests/ that group modules (a wing
# of a large library): their modules are included by their own names
# ("state/records.h"), as those right under src/ are.
# WINE_ALONE: see hoplark_tests' ALONE.
function(hoplark_library name)
  cmake_parse_arguments(A "" "" "EXCLUDE;TEST_EXCLUDE;LIBS;TEST_LIBS;WINGS;WINE_ALONE" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  hoplark_sources(sources ${src})
  foreach(x ${A_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${src}/((${hoplark_halves})/)?${x}/")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${src})
  foreach(wing ${A_WINGS})
    target_include_directories(${name} PUBLIC ${src}/${wing})
  endforeach()
  target_link_libraries(${name} PUBLIC hoplark_options hoplark_deps ${A_LIBS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests AND NOT HOPLARK_NO_TESTS)
    hoplark_sources(tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    foreach(x ${A_EXCLUDE})
      list(FILTER tests EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/tests/((${hoplark_halves})/)?${x}/")
    endforeach()
    foreach(x ${A_TEST_EXCLUDE})
      list(FILTER tests EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/tests/${x}")
    endforeach()
    if(tests)
      hoplark_tests(${name}_tests SOURCES ${tests} LIBS ${name} ${A_TEST_LIBS} ALONE ${A_WINE_ALONE})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      foreach(wing ${A_WINGS})
        target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/${wing})
      endforeach()
    endif()
  endif()
endfunction()

# hoplark_test_paths(target NAME path ...): compiles each path into the test
# program target as the macro NAME, a text relative to the program's own
# folder that hoplark::base_testing::from_own_folder ("base_testing/build_paths.h")
# makes whole, so that no compiled text names the checkout's folder.
function(hoplark_test_paths target)
  target_link_libraries(${target} PRIVATE hoplark_test_paths)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    target_compile_definitions(${target} PRIVATE
      "${name}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
endfunction()

# The exit status of a test program whose tests all skipped, none failing
# and none passing ("base_testing/all_tests.h"), and of a test script that
# cannot run where it is: every test entry has it as its SKIP_RETURN_CODE,
# so ctest shows such an entry as skipped, never as passed. A failure, a
# crash or a leak found at exit still fails the entry.
set(hoplark_skip_exit 77)

# hoplark_tests(name SOURCES ... LIBS ... [LABELS ...] [ALONE case ...]
# [EACH_CASE]): one GoogleTest executable whose tests ctest runs natively, a
# suite per entry, or under Wine in the windows build. Tests labelled "stress"
# stay out of the default run (CMakePresets).
function(hoplark_tests name)
  cmake_parse_arguments(A "EACH_CASE" "" "SOURCES;LIBS;LABELS;ALONE" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock hoplark_test_main)
  if(WIN32)
    target_link_libraries(${name} PRIVATE hoplark_slow_test_watch)
    # Every process start under Wine costs a lot: one ctest entry runs the
    # whole program there, except the cases named ALONE (Suite.Case), each
    # so long under Wine that it runs beside the rest as an entry of its own
    # rather than make one entry as long as both.
    set(filter)
    foreach(case ${A_ALONE})
      string(MAKE_C_IDENTIFIER "${case}" id)
      add_test(NAME ${name}_${id} COMMAND ${name} --gtest_brief=1 --gtest_filter=${case})
      set_tests_properties(${name}_${id} PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}"
        SKIP_RETURN_CODE ${hoplark_skip_exit})
    endforeach()
    if(A_ALONE)
      list(JOIN A_ALONE ":" alone)
      set(filter --gtest_filter=-${alone})
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${A_LABELS}" SKIP_RETURN_CODE ${hoplark_skip_exit})
  else()
    # One ctest entry per test suite (EACH_CASE: per test), listed once the
    # program is linked.
    set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    string(REPLACE ";" "," labels "${A_LABELS}")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${name}> -D OUT=${suites}
        -D DIR=${CMAKE_CURRENT_BINARY_DIR} -D LABELS=${labels} -D TIMEOUT=900 -D EACH_CASE=${A_EACH_CASE}
        -D SKIP_EXIT=${hoplark_skip_exit}
        -P ${PROJECT_SOURCE_DIR}/cmake/gtest-suites.cmake
      BYPRODUCTS ${suites} VERBATIM)
    # ctest reads the list where it exists: a program not built yet shows as
    # one entry that fails, rather than as no tests at all, with the
    # program's labels so that it fails in the preset that runs them.
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
    set(not_built "add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])")
    if(A_LABELS)
      string(APPEND not_built "\n  set_tests_properties([==[${name}_NOT_BUILT]==] PROPERTIES LABELS [==[${A_LABELS}]==])")
    endif()
    file(WRITE ${include}
      "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\n"
      "else()\n  ${not_built}\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  endif()
endfunction()

# hoplark_check_asio_threads(): the tests that check each Windows program
# of the tree, but those built for the checks' own self-tests: that it holds
# Asio's posix_thread only (cmake/check-asio-threads), and no atomic wait of
# libstdc++'s, which can miss its wake-up with this toolchain
# (cmake/check-atomic-waits).
function(hoplark_check_asio_threads)
  set(programs)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(wrong_asio ${t} HOPLARK_WRONG_ASIO_THREADS)
      get_target_property(atomic_wait ${t} HOPLARK_ATOMIC_WAIT)
      if(type STREQUAL "EXECUTABLE" AND NOT wrong_asio AND NOT atomic_wait)
        list(APPEND programs $<TARGET_FILE:${t}>)
      endif()
    endforeach()
  endwhile()
  add_test(NAME hoplark_asio_threads COMMAND ${hoplark_root}/cmake/check-asio-threads ${CMAKE_NM} ${programs})
  add_test(NAME hoplark_atomic_waits COMMAND ${hoplark_root}/cmake/check-atomic-waits ${CMAKE_NM} ${programs})
endfunction()

# hoplark_helper_self_tests(): the self-tests of the helpers that run and
# check the Windows test programs (cmake/wine-relay, cmake/check-asio-threads,
# cmake/check-atomic-waits), each on small programs of its own.
function(hoplark_helper_self_tests)
  add_executable(hoplark_fake_test_program ${hoplark_root}/cmake/fake_test_program.cpp)
  target_link_libraries(hoplark_fake_test_program PRIVATE hoplark_options)
  # It runs itself as a child under Wine, which has no copy of mingw's C++
  # runtime DLLs.
  target_link_options(hoplark_fake_test_program PRIVATE -static)
  add_test(NAME hoplark_wine_relay_self_test COMMAND ${hoplark_root}/cmake/wine-relay-self-test
    $<TARGET_FILE:hoplark_fake_test_program> ${hoplark_skip_exit})
  set_tests_properties(hoplark_wine_relay_self_test PROPERTIES TIMEOUT 600)

  # One program with an io_context, built as every program of the tree is,
  # and again with each Asio configuration the check refuses: from the tree's
  # compile definitions, less Asio's thread settings, plus each variant's.
  # Built with -O3 (Release), a program without threads keeps no symbol of
  # null_thread (it is inlined away); with -O2 (RelWithDebInfo), it keeps some.
  set(program ${hoplark_root}/cmake/asio_threads_program.cpp)
  add_executable(hoplark_asio_threads_program ${program})
  target_link_libraries(hoplark_asio_threads_program PRIVATE hoplark_options hoplark_deps)
  get_target_property(definitions hoplark_deps INTERFACE_COMPILE_DEFINITIONS)
  list(REMOVE_ITEM definitions ASIO_HAS_THREADS ASIO_HAS_PTHREADS)
  # In the order the self-test takes them.
  set(variants win_thread no_has_threads disable_threads no_has_threads_o2 disable_threads_o2)
  set(win_thread_definitions)
  set(no_has_threads_definitions ASIO_HAS_PTHREADS)
  set(no_has_threads_options -pthread)
  set(disable_threads_definitions ASIO_DISABLE_THREADS)
  set(no_has_threads_o2_definitions ${no_has_threads_definitions})
  set(no_has_threads_o2_options ${no_has_threads_options} -O2)
  set(disable_threads_o2_definitions ${disable_threads_definitions})
  set(disable_threads_o2_options -O2)
  set(programs)
  foreach(variant ${variants})
    set(t hoplark_asio_threads_program_${variant})
    add_executable(${t} ${program})
    target_link_libraries(${t} PRIVATE hoplark_options ws2_32 mswsock)
    target_include_directories(${t} SYSTEM PRIVATE ${hoplark_header_only})
    target_compile_definitions(${t} PRIVATE ${definitions} ${${variant}_definitions})
    target_compile_options(${t} PRIVATE ${${variant}_options})
    target_link_options(${t} PRIVATE -static ${${variant}_options})
    set_target_properties(${t} PROPERTIES HOPLARK_WRONG_ASIO_THREADS ON)
    list(APPEND programs $<TARGET_FILE:${t}>)
  endforeach()
  add_test(NAME hoplark_check_asio_threads_self_test COMMAND ${hoplark_root}/cmake/check-asio-threads-self-test
    ${CMAKE_NM} ${CMAKE_STRIP} $<TARGET_FILE:hoplark_asio_threads_program> ${programs})

  # A program whose stop callback waits on libstdc++'s atomic wait, built as
  # every program of the tree is, for the atomic-wait check to refuse.
  add_executable(hoplark_atomic_wait_program ${hoplark_root}/cmake/atomic_wait_program.cpp)
  target_link_libraries(hoplark_atomic_wait_program PRIVATE hoplark_options hoplark_deps)
  target_link_options(hoplark_atomic_wait_program PRIVATE -static)
  set_target_properties(hoplark_atomic_wait_program PROPERTIES HOPLARK_ATOMIC_WAIT ON)
  add_test(NAME hoplark_check_atomic_waits_self_test COMMAND ${hoplark_root}/cmake/check-atomic-waits-self-test
    ${CMAKE_NM} ${CMAKE_STRIP} $<TARGET_FILE:hoplark_asio_threads_program>
    $<TARGET_FILE:hoplark_atomic_wait_program>)
endfunction()
