# Every engine module adds its sources to one static library, zelpor_core.
# Layers only look down: runtime -> core -> ws/net/cloudflare/awg/snake ->
# frontend -> mtproto/socks5 -> engine. tests/layering.sh checks the includes.
set(ZELPOR_LAYERS runtime core ws net cloudflare awg snake frontend mtproto socks5 engine)

function(zelpor_module)
  target_sources(zelpor_core PRIVATE ${ARGN})
endfunction()

# Every .cpp file of a module folder belongs to the engine library.
function(zelpor_module_folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(zelpor_core PRIVATE ${sources})
endfunction()

# Tests of the concurrent parts (the runtime's queues, strands and locks,
# the relays, the pools) also run in the ThreadSanitizer tree: they carry the
# label tsan, and the target tsan_tests builds them.
add_custom_target(tsan_tests)

# zelpor_gtest(name [TSAN] source...) — a GoogleTest executable linked
# against the engine library; every test case becomes its own CTest test.
function(zelpor_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE zelpor_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(labels unit)
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" TIMEOUT 300)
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
  target_link_libraries(${name} PRIVATE zelpor_core GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ZELPOR_RELAY_TEST_DIR="${CMAKE_SOURCE_DIR}/tests/relay")
  set(labels e2e)
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_LOCK})
endfunction()

# zelpor_bench(name source...) — a Google Benchmark executable.
function(zelpor_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelpor_core benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
