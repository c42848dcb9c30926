# Builds the Windows installer and the portable zip from a built program:
#   cmake -DPROGRAM_DIR=<folder> -DVERSION=<a.b.c> -DICON=<file.ico> -DOUTPUT_DIR=<folder>
#         [-DSIGN_CERT=<certificates.pem> -DSIGN_KEY=<key.pem>
#          [-DSIGN_PASS_FILE=<file>] [-DSIGN_TIMESTAMP_URL=<url>]]
#         -P cmake/build_windows_package.cmake
# PROGRAM_DIR holds vorn-agent.exe, vorn-agent-start.exe and vorn-logo.png;
# ICON is the agent's icon, which the Start Menu entry and the installed-apps
# entry show.
# Writes OUTPUT_DIR/vorn-agent-<VERSION>-x64.msi (wixl, from
# packaging/windows/vorn-agent.wxs) and vorn-agent-<VERSION>-x64.zip (the
# program and its logo in a folder "VORN Agent", to run from anywhere).
# With SIGN_CERT and SIGN_KEY, osslsigncode signs both programs before they
# are packed, and the installer itself (Authenticode, SHA-256); the key's
# passphrase, if any, is read from SIGN_PASS_FILE and never appears on a
# command line. Without them both stay unsigned.
cmake_minimum_required(VERSION 3.20)

foreach(name PROGRAM_DIR VERSION ICON OUTPUT_DIR)
  if(NOT ${name})
    message(FATAL_ERROR "build_windows_package.cmake needs -D${name}=...")
  endif()
endforeach()
# Windows Installer compares the first three numbers of a version only.
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the package version must be three numbers (a.b.c), not '${VERSION}'")
endif()
if((SIGN_CERT AND NOT SIGN_KEY) OR (SIGN_KEY AND NOT SIGN_CERT))
  message(FATAL_ERROR "signing needs both SIGN_CERT and SIGN_KEY")
endif()

find_program(WIXL wixl)
if(NOT WIXL)
  message(FATAL_ERROR "wixl (Debian package wixl) is needed for the Windows installer")
endif()
get_filename_component(source_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(stage ${OUTPUT_DIR}/stage)
set(files vorn-agent.exe vorn-agent-start.exe vorn-logo.png)
set(name vorn-agent-${VERSION}-x64)

file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/program "${stage}/zip/VORN Agent")
foreach(file ${files})
  if(NOT EXISTS ${PROGRAM_DIR}/${file})
    message(FATAL_ERROR "${PROGRAM_DIR}/${file} is missing: build the Windows program first")
  endif()
  file(COPY ${PROGRAM_DIR}/${file} DESTINATION ${stage}/program)
endforeach()
if(NOT EXISTS ${ICON})
  message(FATAL_ERROR "${ICON} is missing: build the Windows program first")
endif()
file(COPY_FILE ${ICON} ${stage}/program/vorn-agent.ico)

# sign(<file>): signs the file in place when signing is set up.
function(sign file)
  if(NOT SIGN_CERT)
    return()
  endif()
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode (Debian package osslsigncode) is needed for signing")
  endif()
  set(command ${OSSLSIGNCODE} sign -certs ${SIGN_CERT} -key ${SIGN_KEY} -h sha256
      -n "VORN Agent")
  if(SIGN_PASS_FILE)
    list(APPEND command -readpass ${SIGN_PASS_FILE})
  endif()
  if(SIGN_TIMESTAMP_URL)
    list(APPEND command -ts ${SIGN_TIMESTAMP_URL})
  endif()
  execute_process(COMMAND ${command} -in ${file} -out ${file}.signed
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "signing ${file} failed:\n${output}")
  endif()
  file(RENAME ${file}.signed ${file})
endfunction()

sign(${stage}/program/vorn-agent.exe)
sign(${stage}/program/vorn-agent-start.exe)

# wixl reads the files by paths relative to its working folder.
file(REMOVE ${OUTPUT_DIR}/${name}.msi ${OUTPUT_DIR}/${name}.zip)
execute_process(
  COMMAND ${WIXL} --arch x64 -D Version=${VERSION} -D ProgramDir=program
          -o ${OUTPUT_DIR}/${name}.msi ${source_dir}/packaging/windows/vorn-agent.wxs
  WORKING_DIRECTORY ${stage}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS ${OUTPUT_DIR}/${name}.msi)
  message(FATAL_ERROR "wixl failed:\n${output}")
endif()
sign(${OUTPUT_DIR}/${name}.msi)

foreach(file vorn-agent.exe vorn-logo.png)
  file(COPY ${stage}/program/${file} DESTINATION "${stage}/zip/VORN Agent")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT_DIR}/${name}.zip --format=zip
                        "VORN Agent"
  WORKING_DIRECTORY ${stage}/zip RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the zip of ${name} failed")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "Built ${OUTPUT_DIR}/${name}.msi and ${name}.zip")
