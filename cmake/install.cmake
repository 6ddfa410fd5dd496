# The release identity. `cmake --install` and the Debian package lay out what an installed run reads:
#   bin/ondrel, bin/verify-ondrel-audio-driver
#   share/ondrel/Info.json                        the bundle information that makes a run a release build
#   share/ondrel/release-key.pub                  the key updates must be signed with (release builds only)
#   share/ondrel/resources/...                    the resources, with the driver package in audio/
#   share/applications/app.ondrel.desktop.desktop, share/icons/hicolor/<n>x<n>/apps/ondrel.png
# The build tree has no Info.json, so bin/ondrel there stays a development build.

set(_release ${PROJECT_BINARY_DIR}/release)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/Info.json.in ${_release}/Info.json @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/manifest.json.in ${_release}/manifest.json @ONLY)

# The key update releases are signed with: a release build is configured with the Ed25519 public key as
# 64 hex digits, which lands beside Info.json; the copy trusts no other. Without it (a developer's build)
# the installed copy refuses every update.
set(ONDREL_UPDATE_RELEASE_KEY "" CACHE STRING "Ed25519 public key (64 hex digits) update releases are signed with")
if(NOT ONDREL_UPDATE_RELEASE_KEY STREQUAL "")
  if(NOT ONDREL_UPDATE_RELEASE_KEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "ONDREL_UPDATE_RELEASE_KEY must be 64 hex digits")
  endif()
  string(LENGTH "${ONDREL_UPDATE_RELEASE_KEY}" _key_length)
  if(NOT _key_length EQUAL 64)
    message(FATAL_ERROR "ONDREL_UPDATE_RELEASE_KEY must be 64 hex digits")
  endif()
  file(WRITE ${_release}/release-key.pub "${ONDREL_UPDATE_RELEASE_KEY}\n")
  install(FILES ${_release}/release-key.pub DESTINATION share/ondrel)
else()
  file(REMOVE ${_release}/release-key.pub)
endif()

set(_icon_sizes 16 24 32 48 64 128 256 512)
add_executable(ondrel_render_icons ${CMAKE_CURRENT_LIST_DIR}/install/render_icons.cpp)
target_link_libraries(ondrel_render_icons PRIVATE dep::cairo)
add_custom_command(OUTPUT ${_release}/icons/512x512/apps/ondrel.png
                   COMMAND ondrel_render_icons ${_release}/icons ${_icon_sizes}
                   DEPENDS ondrel_render_icons VERBATIM)
add_custom_target(ondrel_icons ALL DEPENDS ${_release}/icons/512x512/apps/ondrel.png)

install(TARGETS ondrel verify-ondrel-audio-driver RUNTIME DESTINATION bin)
install(FILES ${_release}/Info.json DESTINATION share/ondrel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/resources/ DESTINATION share/ondrel/resources)
# The driver package: a folder holding the bundle, beside its manifest (the version an update compares).
install(DIRECTORY ${PROJECT_BINARY_DIR}/OndrelAudio.driver
        DESTINATION share/ondrel/resources/audio/OndrelAudio.pkg USE_SOURCE_PERMISSIONS)
install(FILES ${_release}/manifest.json DESTINATION share/ondrel/resources/audio)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/app.ondrel.desktop.desktop DESTINATION share/applications)
install(DIRECTORY ${_release}/icons/ DESTINATION share/icons/hicolor)

# The Debian package (cpack -G DEB in the build folder) holds the same tree under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ondrel developers <dev@ondrel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting companion: live interpreting with subtitles and meeting records")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the libraries the executable names (NEEDED), not those it opens at first use: their
# packages are added as the shlibs entry of the package that holds each names them.
find_program(ONDREL_DPKG_QUERY dpkg-query)
set(_lazy_depends)
if(ONDREL_DPKG_QUERY)
  foreach(_dep IN LISTS ONDREL_LAZY_DEPS)
    get_target_property(_libs PkgConfig::_pkg_${_dep} INTERFACE_LINK_LIBRARIES)
    foreach(_lib IN LISTS _libs)
      if(NOT IS_ABSOLUTE "${_lib}")
        continue()
      endif()
      file(REAL_PATH ${_lib} _real)
      execute_process(COMMAND ${ONDREL_DPKG_QUERY} -S ${_real} OUTPUT_VARIABLE _owner ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(REGEX REPLACE ":.*" "" _package "${_owner}")
      if(_package STREQUAL "")
        message(FATAL_ERROR "no package holds ${_real}, which the application opens at first use")
      endif()
      execute_process(COMMAND ${ONDREL_DPKG_QUERY} --control-show ${_package} shlibs OUTPUT_VARIABLE _shlibs
                      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      # "libavcodec 59 libavcodec59 (>= 7:5.1.9)": the dependency is what follows the name and version.
      string(REGEX MATCH "^[^ \n]+ [^ \n]+ ([^\n]+)" _line "${_shlibs}")
      set(_depend ${CMAKE_MATCH_1})
      if(_depend STREQUAL "")
        set(_depend ${_package})
      endif()
      list(APPEND _lazy_depends "${_depend}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _lazy_depends)
endif()
list(JOIN _lazy_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_STRIP_FILES ON)
# pkexec runs the privileged driver install; the tests stand in for it, so the build needs none. The fonts
# are those the interface draws: without them the language menu shows boxes for many scripts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, pulseaudio-utils, xdg-utils, fonts-noto-core, fonts-noto-cjk, \
fonts-noto-color-emoji, fonts-comfortaa, fonts-material-design-icons-iconfont")
include(CPack)

# An installed run is a release build, a run from the build tree a development one: the identity test
# installs into a folder of its own and asks both executables.
add_test(NAME install.release_identity
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/identity-test
                 -DVERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_LIST_DIR}/install/identity_test.cmake)
set_tests_properties(install.release_identity PROPERTIES LABELS unit TIMEOUT 120)
# The same through the Debian package, unpacked as dpkg -i would install it; the package is made from the
# normal build only.
if(ONDREL_SANITIZE STREQUAL "")
  add_test(NAME install.package_identity
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/package-test
                   -DVERSION=${PROJECT_VERSION} -DPACKAGE=ON
                   -P ${CMAKE_CURRENT_LIST_DIR}/install/identity_test.cmake)
  set_tests_properties(install.package_identity PROPERTIES LABELS unit TIMEOUT 300)
endif()

# The installed copy updating itself on a private desktop: installs this tree twice (the running copy and
# a newer release of it), so everything an install holds is built first. Not in the sanitizer trees: three
# sanitized copies of the whole application, each installed and started, outrun the test's time there.
if(ONDREL_SANITIZE STREQUAL "")
add_executable(ondrel_update_install_test ${CMAKE_CURRENT_LIST_DIR}/install/update_install_test.cpp)
target_link_libraries(ondrel_update_install_test PRIVATE ondrel_testing_update_feed ondrel_testing_relay
                      ondrel_testing_gemini_live ondrel_testing_support ondrel_platform_system dep::json
                      dep::zip dep::x11 dep::gio dep::cairo GTest::gmock ondrel_test_main)
target_compile_definitions(ondrel_update_install_test PRIVATE ONDREL_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(ondrel_update_install_test ondrel ondrel_sample verify-ondrel-audio-driver OndrelAudio ondrel_icons)
ondrel_test_program(ondrel_update_install_test unit)
endif()
