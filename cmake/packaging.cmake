# Packages made with CPack in the build folder: `cpack -G DEB` on Linux
# (certlift_<version>_amd64.deb) and `cpack -G ZIP` for the Windows build.
# The container image's OCI archive goes beside the .deb, written by
# misc/container/build-image.sh (certlift-<version>-amd64.oci.tar).
# Included at the end of CMakeLists.txt, after every install() rule.

# The manual page's footer and the Debian changelog's latest entry carry
# the version; a release that forgot either would ship a wrong one.
string(REPLACE "." "\\." certlift_version_re ${PROJECT_VERSION})
foreach(page certlift.1 certlift-watch.1)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page} certlift_th
       REGEX "^\\.TH ")
  if(NOT certlift_th MATCHES "\"certlift ${certlift_version_re}\"")
    message(FATAL_ERROR "doc/${page}: the .TH line '${certlift_th}' does "
                        "not show \"certlift ${PROJECT_VERSION}\"")
  endif()
endforeach()
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/misc/debian/changelog
     certlift_changelog LIMIT_COUNT 1)
if(NOT certlift_changelog MATCHES "^certlift \\(${certlift_version_re}\\) ")
  message(FATAL_ERROR "misc/debian/changelog: the latest entry "
                      "'${certlift_changelog}' is not ${PROJECT_VERSION}")
endif()

set(CPACK_PACKAGE_NAME certlift)
set(CPACK_PACKAGE_VENDOR "certlift developers")
set(CPACK_PACKAGE_CONTACT "certlift developer <dev@certlift.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "export certificates and keys from an ACME JSON store")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# Debian: named as Debian names packages, dependencies read from the
# program, and the Debian-only touches (compressed manual page and
# changelog) made in the staging folder.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary above is the synopsis; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"certlift reads the JSON store in which an ACME client keeps the
certificates it has obtained and writes each certificate and its private
key as plain files, for the services on a host that need them: mail
servers, databases, proxies. A systemd path unit runs it again whenever
the ACME client renews a certificate; where systemd does not run,
certlift-watch watches the store and exports after each change.")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake)
set(CPACK_CERTLIFT_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/misc/debian)

# Windows: certlift.exe and how to run it, at the top of the archive.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME certlift-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)
