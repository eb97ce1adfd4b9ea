# Makes the Windows archive of the build in BUILD_DIR with CPack, unpacks
# it and checks what it holds: certlift.exe, which exports the sample store
# from SOURCE_DIR as the built program does, and the text on how to run it
# beside it. EMULATOR (wine) runs the programs.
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
set(expected "${top}/LICENSE.txt;${top}/README.txt;${top}/certlift.exe")
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the archive holds '${held}', not '${expected}'")
endif()

# Notepad shows the text whole; it names the program and how to start it.
file(READ "${work}/unpacked/${top}/README.txt" readme)
if(NOT readme MATCHES "certlift\\.exe -acme " OR NOT readme MATCHES "\r\n"
   OR readme MATCHES "[^\r]\n")
  message(FATAL_ERROR "README.txt does not say how to run certlift.exe, "
                      "or its lines do not end in CR LF")
endif()
file(READ "${work}/unpacked/${top}/LICENSE.txt" license)
if(NOT license MATCHES "Apache License\n +Version 2\\.0")
  message(FATAL_ERROR "LICENSE.txt is not the Apache License 2.0")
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
