# Assembles the engine root "firebird" beside the programs: the embedded engine reads
# its configuration from the folder that FIREBIRD names, so the programs and the tests
# carry a folder of their own instead of Debian's server configuration.
#   firebird.conf   our settings (written here)
#   intl            link to Debian's character-set library folder (required by UTF8)
#   lib             link to Debian's folder holding libfbclient.so.2
#   plugins.conf    link to Debian's plugin list
#   udf             the folder our external-function library is installed into
#   tmp             the engine's sort files (mode 0700)

set(VESK_FIREBIRD_DIST "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/firebird/3.0"
    CACHE PATH "Debian's Firebird 3.0 folder (intl, lib, plugins.conf)")

function(vesk_engine_root)
  set(root "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/firebird")
  foreach(part intl lib plugins.conf)
    if(NOT EXISTS "${VESK_FIREBIRD_DIST}/${part}")
      message(FATAL_ERROR "Firebird 3.0 is not installed: ${VESK_FIREBIRD_DIST}/${part} is missing "
                          "(run scripts/install-deps.sh)")
    endif()
  endforeach()

  file(MAKE_DIRECTORY "${root}" "${root}/udf" "${root}/tmp")
  file(CHMOD "${root}/tmp" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  foreach(part intl lib plugins.conf)
    file(REMOVE "${root}/${part}")
    file(CREATE_LINK "${VESK_FIREBIRD_DIST}/${part}" "${root}/${part}" SYMBOLIC)
  endforeach()
  set(VESK_ENGINE_ROOT "${root}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/firebird.conf.in" "${root}/firebird.conf" @ONLY)
  set(VESK_ENGINE_ROOT "${root}" PARENT_SCOPE)
endfunction()
