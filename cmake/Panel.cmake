# The Windows control panel, cross-built with mingw-w64 as an external
# project into ${CMAKE_BINARY_DIR}/panel/ZelporTGProxy.exe. With the tests on,
# the same build makes the Windows-side test tools (tests/panel/win).
include(ExternalProject)

set(ZELPOR_PANEL_BINARY_DIR ${CMAKE_BINARY_DIR}/panel)
set(panel_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
  -DCMAKE_BUILD_TYPE=Release)
if(ZELPOR_TESTS)
  list(APPEND panel_args -DPANEL_TEST_TOOLS_DIR=${CMAKE_SOURCE_DIR}/tests/panel/win)
endif()

ExternalProject_Add(zelpor_panel
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/panel
  BINARY_DIR ${ZELPOR_PANEL_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${panel_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${ZELPOR_PANEL_BINARY_DIR} -j 2
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${ZELPOR_PANEL_BINARY_DIR}/ZelporTGProxy.exe
  STAMP_DIR ${CMAKE_BINARY_DIR}/panel-stamp
  TMP_DIR ${CMAKE_BINARY_DIR}/panel-stamp/tmp)
