# Installs the build tree BUILD_DIR into PREFIX, then asks the installed and the build-tree executable for
# their identity (`ondrel --build-identity`): the installed one is a release build ("Ondrel" folder, the
# release log), the build-tree one a development build ("Ondrel Dev", the development log).
# With PACKAGE=ON the Debian package is built instead and unpacked into PREFIX as dpkg would lay it out
# under /, so the package's own /usr/bin/ondrel is asked (no root needed, the system is left alone).
file(REMOVE_RECURSE ${PREFIX})
if(PACKAGE)
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${PREFIX}/package
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  file(GLOB debs ${PREFIX}/package/*.deb)
  list(LENGTH debs count)
  if(NOT status EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "cpack failed (${status}, ${count} packages): ${errors}")
  endif()
  execute_process(COMMAND dpkg-deb -x ${debs} ${PREFIX}/root RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x failed: ${errors}")
  endif()
  set(installed ${PREFIX}/root/usr)
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install failed: ${errors}")
  endif()
  set(installed ${PREFIX})
endif()

set(data_home ${PREFIX}/data-home)
set(ENV{XDG_DATA_HOME} ${data_home})
set(ENV{XDG_CONFIG_HOME} ${PREFIX}/config-home)
unset(ENV{ONDREL_DEBUG_CHANNEL})

set(version ${VERSION})

foreach(case "installed;${installed}/bin/ondrel;OFF;Ondrel;/tmp/ondrel-debug.log"
              "build tree;${BUILD_DIR}/bin/ondrel;ON;Ondrel Dev;/tmp/ondrel-dev-debug.log")
  list(GET case 0 name)
  list(GET case 1 program)
  list(GET case 2 development)  # a JSON boolean reads as ON or OFF
  list(GET case 3 folder)
  list(GET case 4 log)
  execute_process(COMMAND ${program} --build-identity RESULT_VARIABLE status OUTPUT_VARIABLE identity
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: ${program} --build-identity failed (${status}): ${errors}")
  endif()
  string(JSON got_development GET "${identity}" development)
  string(JSON got_folder GET "${identity}" supportFolder)
  string(JSON got_log GET "${identity}" logPath)
  string(JSON got_version GET "${identity}" version)
  if(NOT got_development STREQUAL "${development}" OR NOT got_folder STREQUAL "${data_home}/${folder}"
     OR NOT got_log STREQUAL "${log}" OR NOT got_version STREQUAL "${version}")
    message(FATAL_ERROR "${name}: expected development ${development}, folder ${data_home}/${folder}, log ${log}, "
                        "version ${version}; got ${identity}")
  endif()
endforeach()

# The rest of the release layout.
foreach(path bin/verify-ondrel-audio-driver share/ondrel/Info.json share/ondrel/resources/ui/symbols.json
             share/ondrel/resources/audio/manifest.json
             share/ondrel/resources/audio/OndrelAudio.pkg/OndrelAudio.driver/Contents/manifest.json
             share/ondrel/resources/audio/OndrelAudio.pkg/OndrelAudio.driver/Contents/Linux/OndrelAudio.so
             share/applications/app.ondrel.desktop.desktop share/icons/hicolor/48x48/apps/ondrel.png
             share/icons/hicolor/512x512/apps/ondrel.png)
  if(NOT EXISTS ${installed}/${path})
    message(FATAL_ERROR "installed tree lacks ${path}")
  endif()
endforeach()
file(READ ${installed}/share/ondrel/resources/audio/manifest.json manifest)
string(JSON manifest_version GET "${manifest}" version)
if(NOT manifest_version STREQUAL "${version}")
  message(FATAL_ERROR "driver package manifest holds version ${manifest_version}, not ${version}")
endif()
file(REMOVE_RECURSE ${PREFIX})
