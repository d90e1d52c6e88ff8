# Every engine module adds its sources to one static library, zelpor_core.
# Layers only look down: runtime -> core -> ws/net/cloudflare/awg/snake ->
# mtproto/socks5 -> engine. tests/layering.sh checks the includes.
set(ZELPOR_LAYERS runtime core ws net cloudflare awg snake mtproto socks5 engine)

function(zelpor_module)
  target_sources(zelpor_core PRIVATE ${ARGN})
endfunction()

# Every .cpp file of a module folder belongs to the engine library.
function(zelpor_module_folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(zelpor_core PRIVATE ${sources})
endfunction()

# zelpor_gtest(name source...) — a GoogleTest executable linked against the
# engine library; every test case becomes its own CTest test.
function(zelpor_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelpor_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# zelpor_bench(name source...) — a Google Benchmark executable.
function(zelpor_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zelpor_core benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
