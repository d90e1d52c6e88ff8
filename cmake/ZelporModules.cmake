# The engine's folders, lowest first. Each one is a library,
# zelpor_<folder> (the engine folder's is zelpor_engine_lib; static, or
# shared in the sanitizer trees), that links only libraries made before it,
# and whose include directory holds only its own folder: a file includes
# another folder's header only when its library links that folder's, so an
# include from above fails the build.
# tests/layering.sh states the same rule as a readable check.
#   runtime -> core -> ws/net/cloudflare/awg/snake -> frontend ->
#   mtproto/socks5 -> engine
set(ZELPOR_LAYERS runtime core ws net cloudflare awg snake frontend mtproto socks5 engine)

# The libraries made so far, in order.
set_property(GLOBAL PROPERTY ZELPOR_LIBRARIES "")

# Warnings every engine library builds with on top of the project's own
# (-Wall -Wextra -Werror): names that hide others, casts that drop const or
# do nothing or are written C's way, classes deleted through a base without
# a virtual destructor, overloads hidden by an override, repeated conditions
# and branches, and stray semicolons.
# The last four are GCC's alone (a GCC build checks them); clang takes the rest.
set(ZELPOR_LIBRARY_WARNINGS
  -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wcast-qual -Wextra-semi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZELPOR_LIBRARY_WARNINGS -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast)
endif()

# An include directory of the build tree for `name` that holds `folder`
# (a folder of src, or a sub-folder such as awg/io) as a link, or with
# FILES only those files of it.
function(zelpor_include_root out name folder)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  if(ARG_FILES)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(f IN LISTS ARG_FILES)
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder}/${f} ${root}/${folder}/${f} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# zelpor_library(name FOLDER folder [HEADERS file...] [SOURCES file...]
#                [DEPENDS library...]) — the library zelpor_<name> of
# the folder's sources (every .cpp file when none are named), seeing the
# folder's headers (or only those named) and those of its DEPENDS, each of
# which must have been made before it.
function(zelpor_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "HEADERS;SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${ARG_FOLDER}/*.cpp)
  endif()
  get_property(made GLOBAL PROPERTY ZELPOR_LIBRARIES)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(NOT dep IN_LIST made)
      message(FATAL_ERROR "zelpor_${name} may link only libraries below it, not zelpor_${dep}")
    endif()
  endforeach()
  add_library(zelpor_${name} ${ZELPOR_LIBRARY_TYPE} ${ARG_SOURCES})
  if(ARG_HEADERS)
    zelpor_include_root(root ${name} ${ARG_FOLDER} FILES ${ARG_HEADERS})
  else()
    zelpor_include_root(root ${name} ${ARG_FOLDER})
  endif()
  target_include_directories(zelpor_${name} PUBLIC ${root})
  target_compile_options(zelpor_${name} PRIVATE ${ZELPOR_LIBRARY_WARNINGS})
  target_link_libraries(zelpor_${name} PUBLIC zelpor_settings)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(zelpor_${name} PUBLIC zelpor_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZELPOR_LIBRARIES ${name})
endfunction()

# Tests of the concurrent parts (the runtime's queues, strands and locks,
# the relays, the pools) also run in the ThreadSanitizer tree: their label
# ends in "_tsan" (unit_tsan, e2e_tsan; `ctest -L` takes a regular
# expression, so -L unit still selects them and -L tsan selects only them),
# and the target tsan_tests builds them.
add_custom_target(tsan_tests)

# The programs of the tests labelled unit (and unit_tsan): what the
# AddressSanitizer stage of the test command builds.
add_custom_target(unit_tests)

# The test-support library: the headers of tests/support (namespace
# zelpor::test) and the folders' own fixtures beside their tests, for the
# tests, the benchmarks and the fuzz targets.
add_library(zelpor_test_support INTERFACE)
target_include_directories(zelpor_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)

# The label of a test executable's tests: `kind`, or `kind`_tsan when
# `tsan` is true (the executable then joins tsan_tests). An executable of
# kind unit joins unit_tests.
function(zelpor_test_label out name kind tsan)
  set(label ${kind})
  if(kind STREQUAL "unit")
    add_dependencies(unit_tests ${name})
  endif()
  if(tsan)
    set(label ${kind}_tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# zelpor_gtest(name [TSAN] source...) — a GoogleTest executable linked
# against the engine's libraries; every test case becomes its own CTest test.
function(zelpor_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE zelpor_engine_lib GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE zelpor_test_support)
  zelpor_test_label(label ${name} unit ${ARG_TSAN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# zelpor_relay_gtest(name LOCK lock [TIMEOUT seconds] [TSAN] SOURCES
# source...) — a GoogleTest executable that drives the node stand-ins of
# tests/relay (label e2e). The stand-ins listen on fixed loopback addresses,
# so tests sharing a lock run one at a time.
function(zelpor_relay_gtest name)
  cmake_parse_arguments(ARG "TSAN" "LOCK;TIMEOUT" "SOURCES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zelpor_engine_lib GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE zelpor_test_support)
  target_compile_definitions(${name} PRIVATE ZELPOR_RELAY_TEST_DIR="${CMAKE_SOURCE_DIR}/tests/relay")
  zelpor_test_label(label ${name} e2e ${ARG_TSAN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_LOCK})
endfunction()

# zelpor_shared_gtest(name [MAIN] [LABEL kind] [LOCK lock] [LIBRARIES
# library...] SOURCES source...) — a GoogleTest executable that drives the
# engine from outside, through the shared library (zelpor_engine) and its C
# interface only. Each test runs in a process of its own, a freshly loaded
# engine (tests/support/own_process.h); MAIN links the main that sees to it
# (a program with a main of its own calls run_each_test_in_own_process).
# The label is unit unless named; tests sharing a lock run one at a time.
function(zelpor_shared_gtest name)
  cmake_parse_arguments(ARG "MAIN" "LABEL;LOCK" "LIBRARIES;SOURCES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zelpor_engine ${ARG_LIBRARIES} GTest::gtest)
  target_compile_definitions(${name} PRIVATE ZELPOR_TEST_THROUGH_SHARED_LIBRARY)
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE zelpor_own_process_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE zelpor_test_support)
  zelpor_test_label(label ${name} ${ARG_LABEL} FALSE)
  set(properties LABELS ${label} TIMEOUT 300)
  if(ARG_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# zelpor_bench(name source...) — a Google Benchmark executable.
function(zelpor_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelpor_engine_lib benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
