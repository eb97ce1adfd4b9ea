# Installs the build in BUILD_DIR into a fresh PREFIX, checks that the
# program (PROGRAM, its path in PREFIX) and, unless MAN_PAGE is empty (the
# Windows build), the manual page are there and that the installed program
# runs, then removes PREFIX. Outside Windows, also the shell completions
# (zsh's in site-functions, where zsh looks below a prefix other than
# /usr) and the service units, which name the installed program and
# settings file; and, installed again for PREFIX/usr, the units beside that
# /usr, naming the places of a /usr install, and zsh's completions in
# vendor-completions. /usr/local is checked by test/recipe_check.py.
# Installs the build afresh into `prefix`; fails the check if that fails.
function(install_fresh prefix)
  file(REMOVE_RECURSE "${PREFIX}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install for ${prefix} failed (${rc}):\n${out}")
  endif()
endfunction()

install_fresh("${PREFIX}")

set(program "${PREFIX}/${PROGRAM}")
set(page "${PREFIX}/share/man/man1/certlift.1")
set(paths "${program}")
if(MAN_PAGE)
  list(APPEND paths "${page}")
endif()
foreach(path ${paths})
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

if(MAN_PAGE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${page}"
                          "${MAN_PAGE}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installed manual page differs from ${MAN_PAGE}")
  endif()
endif()

# EMULATOR (wine for a cross build) runs the program where it cannot run
# by itself.
execute_process(COMMAND ${EMULATOR} "${program}" -h RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err MATCHES "^Usage of ")
  message(FATAL_ERROR "installed certlift -h: status ${rc}, stdout "
                      "'${out}', stderr '${err}'")
endif()
if(NOT PROGRAM MATCHES "[.]exe$")
  foreach(path bin/certlift-watch share/man/man1/certlift-watch.1
               share/bash-completion/completions/certlift-watch
               share/zsh/site-functions/_certlift-watch
               share/fish/vendor_completions.d/certlift-watch.fish
               share/bash-completion/completions/certlift
               share/zsh/site-functions/_certlift
               share/fish/vendor_completions.d/certlift.fish
               lib/systemd/system/certlift.path
               lib/systemd/system/certlift-reload@.path
               lib/systemd/system/certlift-reload@.service
               etc/default/certlift)
    if(NOT EXISTS "${PREFIX}/${path}")
      message(FATAL_ERROR "not installed: ${PREFIX}/${path}")
    endif()
  endforeach()
  file(READ "${PREFIX}/lib/systemd/system/certlift.service" unit)
  foreach(text "EnvironmentFile=${PREFIX}/etc/default/certlift\n"
               "exec ${program} -acme ")
    string(FIND "${unit}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "installed certlift.service lacks '${text}':\n${unit}")
    endif()
  endforeach()

  install_fresh("${PREFIX}/usr")
  foreach(path lib/systemd/system/certlift.path etc/default/certlift
               usr/${PROGRAM} usr/share/zsh/vendor-completions/_certlift
               usr/share/zsh/vendor-completions/_certlift-watch)
    if(NOT EXISTS "${PREFIX}/${path}")
      message(FATAL_ERROR "not installed for /usr: ${PREFIX}/${path}")
    endif()
  endforeach()
  file(READ "${PREFIX}/lib/systemd/system/certlift.service" unit)
  foreach(text "EnvironmentFile=/etc/default/certlift\n"
               "exec /usr/bin/certlift -acme ")
    string(FIND "${unit}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "certlift.service for /usr lacks '${text}':\n${unit}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${PREFIX}")
