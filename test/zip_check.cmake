# Makes the Windows archive of the build in BUILD_DIR with CPack, unpacks
# it and checks what it holds: certlift.exe, which exports the sample store
# from SOURCE_DIR as the built program does, certlift-watch.exe of the same
# version, and the text on how to run them beside them. EMULATOR (wine) runs the programs.
set(work "${BUILD_DIR}/zip-test")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

get_filename_component(tools "${CMAKE_COMMAND}" DIRECTORY)
execute_process(
  COMMAND "${tools}/cpack" -G ZIP --config "${BUILD_DIR}/CPackConfig.cmake" -B "${work}/out"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip "${work}/out/certlift-${VERSION}-win64.zip")
if(NOT rc EQUAL 0 OR NOT EXISTS "${zip}")
  message(FATAL_ERROR "cpack -G ZIP did not make ${zip} (${rc}):\n${out}")
endif()

file(MAKE_DIRECTORY "${work}/unpacked")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}"
                WORKING_DIRECTORY "${work}/unpacked" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip} (${rc})")
endif()
file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE "${work}/unpacked"
     "${work}/unpacked/*")
list(SORT held)
set(top "certlift-${VERSION}-win64")
set(expected LICENSE.txt README.txt certlift-task.cmd certlift-watch.exe
             certlift.exe)
list(TRANSFORM expected PREPEND "${top}/")
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the archive holds '${held}', not '${expected}'")
endif()

# The text names the program and how to start it, its lines end in CR LF
# for Windows editors (file(READ) drops the CRs, so count them in hex).
file(READ "${work}/unpacked/${top}/README.txt" readme)
if(NOT readme MATCHES "certlift\\.exe -acme ")
  message(FATAL_ERROR "README.txt does not say how to run certlift.exe")
endif()
file(READ "${work}/unpacked/${top}/README.txt" hex HEX)
string(REGEX REPLACE "(..)" "\\1 " hex "${hex}")
string(REGEX MATCHALL "0a " line_ends "${hex}")
string(REGEX MATCHALL "0d 0a " crlf_ends "${hex}")
list(LENGTH line_ends lines)
list(LENGTH crlf_ends crlf_lines)
if(lines EQUAL 0 OR NOT lines EQUAL crlf_lines)
  message(FATAL_ERROR "README.txt: ${crlf_lines} of its ${lines} lines end "
                      "in CR LF")
endif()
file(READ "${work}/unpacked/${top}/LICENSE.txt" license)
if(NOT license MATCHES "Apache License\n +Version 2\\.0")
  message(FATAL_ERROR "LICENSE.txt is not the Apache License 2.0")
endif()

execute_process(COMMAND ${EMULATOR} "${work}/unpacked/${top}/certlift-watch.exe"
                        -version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^certlift-watch ${VERSION}\r?\n$")
  message(FATAL_ERROR "the archived certlift-watch.exe -version: status ${rc}, "
                      "'${out}' '${err}'")
endif()

# The archived program and the built one, each on the sample store in a
# folder of its own, write the same files.
foreach(side archived built)
  file(MAKE_DIRECTORY "${work}/${side}")
  file(COPY "${SOURCE_DIR}/examples/acme.json" DESTINATION "${work}/${side}")
endforeach()
execute_process(COMMAND ${EMULATOR} "${work}/unpacked/${top}/certlift.exe"
                WORKING_DIRECTORY "${work}/archived" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "the archived certlift.exe: status ${rc}, log '${out}'")
endif()
execute_process(COMMAND ${EMULATOR} "${BUILD_DIR}/certlift.exe"
                WORKING_DIRECTORY "${work}/built" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the built certlift.exe: status ${rc}")
endif()
file(GLOB written RELATIVE "${work}/archived" "${work}/archived/*.crt"
     "${work}/archived/*.key")
file(GLOB reference RELATIVE "${work}/built" "${work}/built/*.crt"
     "${work}/built/*.key")
list(SORT written)
list(SORT reference)
if(NOT written OR NOT written STREQUAL reference)
  message(FATAL_ERROR "the archived certlift.exe wrote '${written}', "
                      "the built one '${reference}'")
endif()
foreach(name ${written})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                          "${work}/archived/${name}" "${work}/built/${name}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} differs between the archived and the "
                        "built certlift.exe")
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
