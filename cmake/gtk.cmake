# The desktop shell (GTK 3, WebKitGTK 4.1, X11) and the kelvado executable. Only this library
# sees the toolkit's headers; the core stays toolkit-free for the unit tests.

pkg_check_modules(KELVADO_DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11 xtst)

set(KELVADO_BRIDGE_JS ${CMAKE_SOURCE_DIR}/src/shell/gtk/bridge.js)
set(KELVADO_BRIDGE_CPP ${CMAKE_BINARY_DIR}/generated/gtk/bridge_script.cpp)
add_custom_command(
  OUTPUT ${KELVADO_BRIDGE_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/gtk
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KELVADO_BRIDGE_JS} -DOUTPUT=${KELVADO_BRIDGE_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_page_bridge.cmake
  DEPENDS ${KELVADO_BRIDGE_JS} ${CMAKE_SOURCE_DIR}/cmake/embed_page_bridge.cmake
  COMMENT "Embedding the page bridge script"
  VERBATIM)

file(GLOB KELVADO_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(kelvado_gtk STATIC ${KELVADO_GTK_SOURCES} ${KELVADO_BRIDGE_CPP})
target_link_libraries(kelvado_gtk PUBLIC kelvado_core PkgConfig::KELVADO_DESKTOP)

add_executable(kelvado ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(kelvado PRIVATE kelvado_gtk)

include(GNUInstallDirs)
install(TARGETS kelvado RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The desktop entry and the hicolor icons are installed with the icons (cmake/generated.cmake).
