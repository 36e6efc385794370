# What `cmake --install` puts where, and the Debian packages CPack makes of it.
#
#   PREFIX/bin/                      qvora-viewer, qvora-devsim, qvapack, qm1conv
#   PREFIX/share/qvora/              the viewer's sample model 3dtest.qm1 and its texture
#   PREFIX/share/man/man1/           a manual page per program (gzip-compressed)
#   PREFIX/share/applications/       the viewer's desktop entry, with its icon under icons/
#   PREFIX/share/doc/qvora/          README.md, copyright, changelog
#   PREFIX/include/qvora/            the engine's public headers, in their source folders
#   PREFIX/lib/qvora/                the engine's static libraries
#   PREFIX/lib/cmake/Qvora/          QvoraConfig.cmake: find_package(Qvora), target Qvora::engine
#   PREFIX/lib/pkgconfig/qvora.pc    pkg-config --cflags --libs qvora
#
# Components: "runtime" (the programs and their data) and "dev" (headers, libraries, the CMake
# and pkg-config files), packaged as qvora and qvora-dev.
include(GNUInstallDirs)

# The version is the one of the newest entry in the package's changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/package/changelog QV_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX REPLACE "^qvora \\(([^)]+)\\).*" "\\1" QV_PACKAGE_VERSION "${QV_CHANGELOG_TOP}")
set(QV_INSTALL_LIBRARY_DIR lib/qvora)
set(QV_INSTALL_INCLUDE_DIR include/qvora)

# ---- the programs, under names that clash with nothing else on a Debian system -------------
set(QV_INSTALLED_PROGRAMS viewer=qvora-viewer devsim=qvora-devsim qvapack=qvapack qm1conv=qm1conv)
foreach(pair ${QV_INSTALLED_PROGRAMS})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 target)
  list(GET pair 1 installed)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${installed}
          COMPONENT runtime)
  # install(PROGRAMS) does not strip; `cmake --install --strip` and the packages want it.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${installed}\")
endif()" COMPONENT runtime)
endforeach()

# ---- the viewer's data ----------------------------------------------------------------------
install(FILES ${PROJECT_BINARY_DIR}/app/3dtest.qm1 ${PROJECT_BINARY_DIR}/app/front.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qvora COMPONENT runtime)

# The generated files of the install (compressed pages, the CMake package, qvora.pc).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

# ---- manual pages, compressed as Debian wants them (gzip -9n: no name, no time stamp) --------
find_program(QV_GZIP gzip REQUIRED)
file(GLOB QV_MANUAL_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
set(QV_COMPRESSED_PAGES)
foreach(page ${QV_MANUAL_PAGES})
  get_filename_component(name ${page} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/package/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${QV_GZIP} -9nc ${page} > ${compressed}
    DEPENDS ${page} COMMENT "Compressing the manual page ${name}")
  list(APPEND QV_COMPRESSED_PAGES ${compressed})
endforeach()
set(QV_CHANGELOG ${PROJECT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${QV_CHANGELOG}
  COMMAND ${QV_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/package/changelog > ${QV_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/package/changelog)
add_custom_target(qv_manual_pages ALL DEPENDS ${QV_COMPRESSED_PAGES} ${QV_CHANGELOG})
install(FILES ${QV_COMPRESSED_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# ---- desktop entry, icon, documents ---------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/qvora-viewer.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/qvora-viewer.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/qvora-viewer.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/package/copyright ${QV_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvora COMPONENT runtime)
# The -dev package carries its own copyright and changelog, as Debian asks of every package.
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/copyright ${QV_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvora-dev COMPONENT dev)

# ---- the engine as a library ----------------------------------------------------------------
# Everything installed for developers comes from these lists; adjust them here when the
# subsystems change.
#   QV_ENGINE_LIBRARIES: every static library defined under engine/ and platform/ (linked as
#     one group, since the subsystems call one another).
#   QV_ENGINE_HEADERS: every header under engine/ and platform/ except the folders' private ones
#     (*Local.h, *Private.h, *Internal.h) and QV_ENGINE_HEADERS_EXCLUDE.
#   QV_ENGINE_PKGCONFIG_REQUIRES: the system libraries they link, as pkg-config modules (the
#     CMake package finds the same modules).
function(qv_collect_static_libraries directory out)
  set(found)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    qv_collect_static_libraries(${child} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
qv_collect_static_libraries(${PROJECT_SOURCE_DIR}/engine QV_ENGINE_LIBRARIES_OF_ENGINE)
qv_collect_static_libraries(${PROJECT_SOURCE_DIR}/platform QV_ENGINE_LIBRARIES_OF_PLATFORM)
set(QV_ENGINE_LIBRARIES ${QV_ENGINE_LIBRARIES_OF_ENGINE} ${QV_ENGINE_LIBRARIES_OF_PLATFORM})

file(GLOB_RECURSE QV_ENGINE_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/engine/*.h ${PROJECT_SOURCE_DIR}/platform/*.h)
list(FILTER QV_ENGINE_HEADERS EXCLUDE REGEX "(Local|Private|Internal)\\.h$")
# QvJoypad.h includes the input folder's private header, so it cannot be used from outside.
set(QV_ENGINE_HEADERS_EXCLUDE engine/input/QvJoypad.h)
list(REMOVE_ITEM QV_ENGINE_HEADERS ${QV_ENGINE_HEADERS_EXCLUDE})

set(QV_ENGINE_PKGCONFIG_REQUIRES
    sdl2 freetype2 fontconfig harfbuzz libpng libjpeg libtiff-4 zlib
    ogg vorbis vorbisfile theoradec libavformat libavcodec libavutil libswresample)

foreach(header ${QV_ENGINE_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${QV_INSTALL_INCLUDE_DIR}/${folder} COMPONENT dev)
endforeach()
set(QV_ENGINE_LIBRARY_FILES)
foreach(library ${QV_ENGINE_LIBRARIES})
  install(FILES $<TARGET_FILE:${library}> DESTINATION ${QV_INSTALL_LIBRARY_DIR} COMPONENT dev)
  get_target_property(output ${library} OUTPUT_NAME)
  if(NOT output)
    set(output ${library})
  endif()
  list(APPEND QV_ENGINE_LIBRARY_FILES ${CMAKE_STATIC_LIBRARY_PREFIX}${output}${CMAKE_STATIC_LIBRARY_SUFFIX})
endforeach()

# The CMake package and the pkg-config file are written from the lists above.
set(QV_CONFIG_LIBRARY_PATHS)
set(QV_PC_LIBRARY_FLAGS)
foreach(file ${QV_ENGINE_LIBRARY_FILES})
  list(APPEND QV_CONFIG_LIBRARY_PATHS "\${_qvora_prefix}/${QV_INSTALL_LIBRARY_DIR}/${file}")
  string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" name ${file})
  string(APPEND QV_PC_LIBRARY_FLAGS " -l${name}")
endforeach()
list(JOIN QV_ENGINE_PKGCONFIG_REQUIRES " " QV_PC_REQUIRES)
configure_file(${PROJECT_SOURCE_DIR}/cmake/QvoraConfig.cmake.in ${PROJECT_BINARY_DIR}/package/QvoraConfig.cmake @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvora.pc.in ${PROJECT_BINARY_DIR}/package/qvora.pc @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QvoraConfigVersion.cmake
  VERSION ${QV_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QvoraConfig.cmake ${PROJECT_BINARY_DIR}/package/QvoraConfigVersion.cmake
        DESTINATION lib/cmake/Qvora COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/package/qvora.pc DESTINATION lib/pkgconfig COMPONENT dev)

# ---- Debian packages (scripts/package runs cpack) -------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvora)
set(CPACK_PACKAGE_VERSION ${QV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Qvora developers")
set(CPACK_PACKAGE_CONTACT "Qvora maintainers <maintainers@qvora.org>")
# Each component's description starts with its one-line synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qvora.org/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME qvora)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "viewer for serial motion and joystick devices
qvora-viewer polls a serial motion and joystick device, validates its
checksummed answer lines and shows the device's orientation as a rotated
3D model with its buttons. It records and replays sessions, exports CSV
and keeps link statistics.

The package also holds qvora-devsim, a simulator of the device on a
pseudo-terminal, qvapack, which packs and unpacks the engine's QVA
archives, and qm1conv, which converts common model formats into the
engine's QM1 models.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME qvora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The -dev package needs the development packages of the system libraries the engine links:
# the Debian packages that own their pkg-config files.
set(QV_DEV_PACKAGE_DEPENDS)
find_program(QV_DPKG_QUERY dpkg-query)
find_program(QV_PKG_CONFIG pkg-config)
if(QV_DPKG_QUERY AND QV_PKG_CONFIG)
  foreach(module ${QV_ENGINE_PKGCONFIG_REQUIRES})
    execute_process(COMMAND ${QV_PKG_CONFIG} --variable=pcfiledir ${module}
                    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND ${QV_DPKG_QUERY} -S ${folder}/${module}.pc
                      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    endif()
    if(NOT failed)
      string(REGEX REPLACE "[:,].*" "" owner "${owner}")
      list(APPEND QV_DEV_PACKAGE_DEPENDS ${owner})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES QV_DEV_PACKAGE_DEPENDS)
endif()
list(APPEND QV_DEV_PACKAGE_DEPENDS "pkgconf | pkg-config")
list(JOIN QV_DEV_PACKAGE_DEPENDS ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Qvora game engine: headers and static libraries
Qvora is the C++20 engine under qvora-viewer: windows and the message pump,
tracked memory, handles, files and QVA archives, character codes, images, a
Direct3D 11-style software renderer, fonts, QM1 models, keyboard and joypads,
sound and Ogg Theora movies.

This package holds its public headers, its static libraries, a CMake package
(find_package(Qvora), target Qvora::engine) and a pkg-config file (qvora).")
include(CPack)
