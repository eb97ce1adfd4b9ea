# Run by CPack on the staged files before it makes a package. For the
# Debian package: strips the program as Debian does, compresses the manual
# page as Debian wants it (gzip -9n, so that rebuilds give the same bytes),
# moves configuration to /etc and marks it as conffiles, and adds the
# Debian changelog. Other packages are left as staged.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/certlift")

function(gzip_file path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${path} failed (${rc})")
  endif()
endfunction()

# CPack has stripped the program of its symbols; Debian drops the
# compilers' notes in .comment too.
foreach(program certlift certlift-watch)
  execute_process(COMMAND strip --remove-section=.comment
                          "${usr}/bin/${program}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${usr}/bin/${program} failed (${rc})")
  endif()
  gzip_file("${usr}/share/man/man1/${program}.1")
endforeach()
# A package whose version has no Debian revision is native: its Debian
# changelog is changelog.gz.
file(COPY_FILE "${CPACK_CERTLIFT_DEBIAN_DIR}/changelog" "${doc}/changelog")
gzip_file("${doc}/changelog")
# Configuration installed under <prefix>/etc (etc/default/certlift, read
# by the service) belongs in /etc on Debian, where dpkg keeps an operator's
# changes to it as a conffile across upgrades.
if(IS_DIRECTORY "${usr}/etc")
  file(RENAME "${usr}/etc" "${CPACK_TEMPORARY_DIRECTORY}/etc")
endif()
file(GLOB_RECURSE conffiles LIST_DIRECTORIES false
     RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
if(conffiles)
  list(SORT conffiles)
  list(TRANSFORM conffiles PREPEND /)
  list(JOIN conffiles "\n" text)
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/control/conffiles" "${text}\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
       "${CPACK_TOPLEVEL_DIRECTORY}/control/conffiles")
endif()

