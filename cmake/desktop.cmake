# SPDX-License-Identifier: Apache-2.0
# The desktop run: a Qt 6 module (libvestara_desktop.so) that the executable loads at run time,
# so that vestara itself never links a GUI library.
find_package(Qt6 COMPONENTS Widgets QUIET)
if(NOT Qt6Widgets_FOUND)
  message(STATUS "Qt 6 Widgets not found: building vestara without the desktop module")
  return()
endif()

# The desktop code once, for the module and for its test. The PNG icons are built in for the
# window icon (data/vestara-icons.qrc).
qt_add_resources(_vestara_icons ${CMAKE_CURRENT_SOURCE_DIR}/data/vestara-icons.qrc)
add_library(vestara_desktop_code OBJECT src/app/desktop.cpp ${_vestara_icons})
target_link_libraries(vestara_desktop_code PUBLIC vestara_app Qt6::Widgets)
set_target_properties(vestara_desktop_code PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
vestara_warnings(vestara_desktop_code)

add_library(vestara_desktop MODULE $<TARGET_OBJECTS:vestara_desktop_code>)
target_link_libraries(vestara_desktop PRIVATE vestara_app Qt6::Widgets)
# Only the entry point is exported; the core's static libraries stay private to the module.
target_link_options(vestara_desktop PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:--no-undefined")
set_target_properties(vestara_desktop PROPERTIES
  OUTPUT_NAME vestara_desktop
  PREFIX "lib"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(vestara vestara_desktop)

install(TARGETS vestara_desktop LIBRARY DESTINATION ${VESTARA_MODULE_DIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/io.github.vestara.vestara.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/vestara.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(_size 48x48 128x128 256x256)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/icons/hicolor/${_size}/apps/vestara.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps)
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/io.github.vestara.vestara.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

if(VESTARA_BUILD_TESTS)
  find_package(Qt6 COMPONENTS Test QUIET)
  find_package(GTest QUIET)
  if(Qt6Test_FOUND AND GTest_FOUND)
    enable_testing()
    include(GoogleTest)
    add_executable(desktop_test src/app/desktop_test.cpp $<TARGET_OBJECTS:vestara_desktop_code>)
    target_link_libraries(desktop_test PRIVATE
      vestara_app vestara_test_support Qt6::Widgets Qt6::Test GTest::gtest GTest::gmock)
    target_compile_definitions(desktop_test PRIVATE
      VESTARA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      VESTARA_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    vestara_warnings(desktop_test)
    # The test program itself clears the runner's display, session and language and picks
    # Qt's offscreen platform (see its main).
    gtest_discover_tests(desktop_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")
  else()
    message(STATUS "Qt 6 Test or GoogleTest not found: the desktop test is not built")
  endif()
endif()
