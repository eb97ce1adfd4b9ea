# Runs certlift-task.cmd as the scheduled task does, under EMULATOR's
# (wine's) cmd.exe: the script and certlift.exe of the build in BUILD_DIR
# side by side, a store, an output folder, and RECORD_CALL (a program that
# appends its arguments to calls.txt in its working folder) copied to
# net.exe first in PATH, so that the service's restarts are recorded.
#
# Wine marks every regular file for archiving and cannot clear the mark
# (attrib -A succeeds and changes nothing), so the run after an unchanged
# store restarts the service there too; checked here is that this run
# writes nothing, and that the first run and the one after a renewal
# export and restart.
set(work "${BUILD_DIR}/task-test")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/program" "${work}/bin" "${work}/certs")
file(COPY "${BUILD_DIR}/certlift-task.cmd" "${BUILD_DIR}/certlift.exe"
     DESTINATION "${work}/program")
file(COPY_FILE "${RECORD_CALL}" "${work}/bin/net.exe")
file(COPY "${SOURCE_DIR}/examples/acme.json" DESTINATION "${work}")

# Windows names of the folders, on wine's drive for the root.
function(windows_path out path)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()
windows_path(script "${work}/program/certlift-task.cmd")
windows_path(store "${work}/acme.json")
windows_path(certs "${work}/certs")
windows_path(bin "${work}/bin")

set(crt "${work}/certs/mail.example.org.crt")
set(calls "${work}/certs/calls.txt")
set(restart "args:stop|Mail Server env:(unset) stdin:
args:start|Mail Server env:(unset) stdin:
")

# One run of the task; sets `recorded` to the net calls it made and
# `crt_time` to the time the certificate was last written.
function(run_task label)
  file(REMOVE "${calls}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "WINEPATH=${bin}"
      ${EMULATOR} cmd /c "${script}" "${store}" "${certs}" "Mail Server"
      mail.example.org
    INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: the task ended with ${rc}: '${out}' "
                        "'${err}'")
  endif()
  set(recorded "")
  if(EXISTS "${calls}")
    file(READ "${calls}" recorded)
  endif()
  file(TIMESTAMP "${crt}" stamp "%Y%m%d%H%M%S%f" UTC)
  set(recorded "${recorded}" PARENT_SCOPE)
  set(crt_time "${stamp}" PARENT_SCOPE)
endfunction()

run_task("first run")
if(NOT EXISTS "${crt}" OR NOT EXISTS "${work}/certs/mail.example.org.key")
  message(FATAL_ERROR "first run: mail.example.org.crt/.key not written")
endif()
file(GLOB others "${work}/certs/db.*" "${work}/certs/proxy.*")
if(others)
  message(FATAL_ERROR "first run: wrote '${others}', not in the domain")
endif()
if(NOT recorded STREQUAL restart)
  message(FATAL_ERROR "first run: net was run as '${recorded}', not "
                      "'${restart}'")
endif()
file(READ "${work}/certs/certlift.log" log)
if(NOT log STREQUAL "")
  message(FATAL_ERROR "first run: certlift.log holds '${log}'")
endif()
file(READ "${crt}" first_crt)

# Unchanged store: nothing rewritten.
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
set(before "${crt_time}")
run_task("unchanged store")
if(NOT crt_time STREQUAL before)
  message(FATAL_ERROR "unchanged store: the certificate was rewritten "
                      "(${before} -> ${crt_time})")
endif()

# Renewed certificate: written anew and the service restarted.
file(READ "${work}/acme.json" json)
string(REGEX REPLACE "\"certificate\": \"[^\"]*\""
       "\"certificate\": \"cmVuZXdlZAo=\"" json "${json}")
file(WRITE "${work}/acme.json" "${json}")
run_task("renewed store")
file(READ "${crt}" renewed_crt)
if(NOT renewed_crt STREQUAL "renewed\n" OR renewed_crt STREQUAL first_crt)
  message(FATAL_ERROR "renewed store: the certificate holds "
                      "'${renewed_crt}'")
endif()
if(NOT recorded STREQUAL restart)
  message(FATAL_ERROR "renewed store: net was run as '${recorded}', not "
                      "'${restart}'")
endif()
file(REMOVE_RECURSE "${work}")
