# build/package: what an integrator takes. The image, its DXE dependency expression, the
# FFS file a firmware volume holds, the binary module description for a platform build
# (and a second one whose dependency waits for the token answer module), the token answer
# module in source (PlatformRuntimeTokenDxe/), the public headers and the digests of all
# of them. Everything here is a function of the
# sources alone (no stamps, no paths), so two builds of one commit give the same bytes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The module's name in every firmware volume it is put in: never changes. It is the
# PLATFORM_RUNTIME_DXE_FILE_GUID macro of the public header that modules find the image
# by, written here in the registry form of INF files and the volume tools.
set(prdxe_image_header "${CMAKE_SOURCE_DIR}/include/PlatformRuntimeImage.h")
file(READ "${prdxe_image_header}" prdxe_image_text)
string(REPLACE "\\\n" " " prdxe_image_text "${prdxe_image_text}")
string(REGEX MATCH
       "#define PLATFORM_RUNTIME_DXE_FILE_GUID +[{] 0x([0-9A-F]+), 0x([0-9A-F]+), 0x([0-9A-F]+), [{] (0x[0-9A-F][0-9A-F](, 0x[0-9A-F][0-9A-F])*) [}] [}]"
       prdxe_guid_match "${prdxe_image_text}")
set(prdxe_guid_head "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
string(REGEX REPLACE "0x|, " "" prdxe_guid_tail "${CMAKE_MATCH_4}")
string(LENGTH "${prdxe_guid_tail}" prdxe_guid_tail_length)
if(NOT prdxe_guid_match OR NOT prdxe_guid_tail_length EQUAL 16)
  message(FATAL_ERROR "no PLATFORM_RUNTIME_DXE_FILE_GUID { 0x..., ... } in ${prdxe_image_header}")
endif()
string(SUBSTRING "${prdxe_guid_tail}" 0 4 prdxe_guid_d4)
string(SUBSTRING "${prdxe_guid_tail}" 4 12 prdxe_guid_d5)
set(PRDXE_FILE_GUID "${prdxe_guid_head}-${prdxe_guid_d4}-${prdxe_guid_d5}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${prdxe_image_header}")
set(PRDXE_UI_NAME "PlatformRuntimeDxe")

# Which build this is: the package's version and the commit it was built from, in
# BUILD_INFO, the FFS file's VERSION section and the INF's comments.
#   PRDXE_VERSION  the project's version (project() in CMakeLists.txt)
#   PRDXE_COMMIT   the full hash of the commit checked out, with "-dirty" when tracked files
#                  differed from it at the last configure; "unknown" outside a git work tree
# Both come from the sources alone, so two builds of one commit still give the same bytes.
# A new commit configures the build again (the HEAD and branch files are configure
# dependencies), so the package never names a commit it was not built from.
set(PRDXE_VERSION "${PROJECT_VERSION}")
set(PRDXE_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the source tree's own repository counts, not one it happens to lie in.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" source_real)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE head
                  RESULT_VARIABLE head_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top STREQUAL source_real AND head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(PRDXE_COMMIT "${head}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE changes
                    RESULT_VARIABLE status_status ERROR_QUIET)
    if(NOT status_status EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND PRDXE_COMMIT "-dirty")
    endif()
    # HEAD, the branch it names and the packed refs: whichever a commit or checkout moves.
    foreach(ref HEAD packed-refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${ref}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND git_files "${path}")
    endforeach()
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE branch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(branch)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${branch}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND git_files "${path}")
    endif()
    foreach(path IN LISTS git_files)
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      if(EXISTS "${path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      endif()
    endforeach()
  endif()
endif()
# The FFS file's VERSION section: the version and the commit's first 12 digits.
string(SUBSTRING "${PRDXE_COMMIT}" 0 12 commit_short)
if(PRDXE_COMMIT MATCHES "-dirty$")
  string(APPEND commit_short "-dirty")
endif()
set(PRDXE_VERSION_STRING "${PRDXE_VERSION} (${commit_short})")
# The default dependency: the backend, without which the load fails, and the engine's
# inputs, which the driver locates once at start-up with no notification, so that a driver
# dispatched before them would run without them for good. A platform without one of them
# names its own set.
set(PRDXE_DEPEX_DEFAULT PCD_PROTOCOL PLATFORM_BACKEND_PROTOCOL ADDRESS_MAP_PROTOCOL
                        REGISTER_INDEX_PROTOCOL)
set(PRDXE_DEPEX "" CACHE STRING
    "Protocols the DXE dependency expression ANDs: <NAME>_GUID macro names of include/ (empty: the default set)")
set(depex_names "${PRDXE_DEPEX}")
string(REPLACE " " ";" depex_names "${depex_names}")
list(REMOVE_ITEM depex_names "")
if(NOT depex_names)
  set(depex_names ${PRDXE_DEPEX_DEFAULT})
endif()
string(REPLACE ";" " " depex_text "${depex_names}")
# The same set for a platform whose token answer module (PlatformRuntimeTokenDxe) answers
# the driver's PCD tokens: the driver waits for its TOKEN_ANSWER_PROTOCOL as well, which is
# installed once the answer is in place, so it never reads the platform's PCD driver.
set(depex_answer_names ${depex_names})
if(NOT "TOKEN_ANSWER_PROTOCOL" IN_LIST depex_answer_names)
  list(APPEND depex_answer_names TOKEN_ANSWER_PROTOCOL)
endif()
string(REPLACE ";" " " depex_answer_text "${depex_answer_names}")

set(PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
set(PACKAGE_TOOLS "${CMAKE_SOURCE_DIR}/tools/package")
set(PACKAGE_EFI "${PACKAGE_DIR}/PlatformRuntimeDxe.efi")
# The debug image, for a board that loads but does not answer: the same module with its
# console reports of what it does without (driver/DebugReport.h).
set(PACKAGE_DEBUG_EFI "${PACKAGE_DIR}/PlatformRuntimeDxeDebug.efi")
set(PACKAGE_DEPEX "${PACKAGE_DIR}/PlatformRuntimeDxe.depex")
set(PACKAGE_FFS "${PACKAGE_DIR}/PlatformRuntimeDxe.ffs")
set(PACKAGE_INF "${PACKAGE_DIR}/PlatformRuntimeDxe.inf")
set(PACKAGE_ANSWER_DEPEX "${PACKAGE_DIR}/PlatformRuntimeDxeTokenAnswer.depex")
set(PACKAGE_ANSWER_INF "${PACKAGE_DIR}/PlatformRuntimeDxeTokenAnswer.inf")
# The token answer module, in source: its own folder of the package.
set(TOKEN_ANSWER_SOURCE_DIR "${CMAKE_SOURCE_DIR}/modules/PlatformRuntimeTokenDxe")
set(PACKAGE_ANSWER_MODULE_DIR "${PACKAGE_DIR}/PlatformRuntimeTokenDxe")
set(PACKAGE_ANSWER_MODULE_STAMP "${CMAKE_BINARY_DIR}/package-token-answer.stamp")
file(GLOB TOKEN_ANSWER_SOURCES CONFIGURE_DEPENDS "${TOKEN_ANSWER_SOURCE_DIR}/*")
set(PACKAGE_SUMS "${PACKAGE_DIR}/SHA256SUMS")
set(PACKAGE_BUILD_INFO "${PACKAGE_DIR}/BUILD_INFO")
set(PACKAGE_HEADERS_STAMP "${CMAKE_BINARY_DIR}/package-headers.stamp")
file(GLOB PUBLIC_HEADERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/include/*.h")

# The INF: [Defines] and [Binaries] from the template, then [Packages], [Protocols] and
# [Guids] with their usage, from the same GUID names as the dependency expression. The
# package declaration (DEC) sits beside it, so that build/package is the package folder
# PlatformRuntimeDxePkg/ of a platform's workspace.
set(PACKAGE_DEC "${PACKAGE_DIR}/PlatformRuntimeDxePkg.dec")
set(PACKAGE_DESCRIBE "${CMAKE_SOURCE_DIR}/tools/reference-build/describe.py")
# Two descriptions of the one module, which differ in the dependency expression they name:
# PlatformRuntimeDxe.inf (the set above) and PlatformRuntimeDxeTokenAnswer.inf (the same
# set and TOKEN_ANSWER_PROTOCOL). A platform lists one of them.
foreach(variant DEFAULT ANSWER)
  if(variant STREQUAL DEFAULT)
    set(inf "${PACKAGE_INF}")
    set(PRDXE_INF_DEPEX_FILE PlatformRuntimeDxe.depex)
    set(PRDXE_INF_DEPEX_NOTE "The platform answers the driver's PCD tokens in a way of its own.")
    set(names "${depex_text}")
  else()
    set(inf "${PACKAGE_ANSWER_INF}")
    set(PRDXE_INF_DEPEX_FILE PlatformRuntimeDxeTokenAnswer.depex)
    set(PRDXE_INF_DEPEX_NOTE
        "The driver waits for the token answer module (PlatformRuntimeTokenDxe/) as well.")
    set(names "${depex_answer_text}")
  endif()
  set(template "${CMAKE_BINARY_DIR}/${PRDXE_INF_DEPEX_FILE}.inf.in")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/PlatformRuntimeDxe.inf.in "${template}" @ONLY
                 NEWLINE_STYLE UNIX)
  add_custom_command(
    OUTPUT "${inf}"
    COMMAND ${Python3_EXECUTABLE} ${PACKAGE_DESCRIBE} inf --include ${CMAKE_SOURCE_DIR}/include
            --template "${template}" --depex "${names}" --depex-file ${PRDXE_INF_DEPEX_FILE}
            -o "${inf}"
    DEPENDS ${PACKAGE_DESCRIBE} ${PACKAGE_TOOLS}/depex.py "${template}" ${PUBLIC_HEADERS}
    COMMENT "Binary module description ${inf}"
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT "${PACKAGE_DEC}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PACKAGE_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/PlatformRuntimeDxePkg.dec "${PACKAGE_DEC}"
  DEPENDS ${CMAKE_SOURCE_DIR}/PlatformRuntimeDxePkg.dec
  VERBATIM)
# Written beside the package at configure time, only when its text changes (so a configure
# run alone rebuilds nothing), and put into it by the build once the FFS file of the same
# dependency set is there: a configure whose build is refused or stopped leaves the package
# folder as the last build left it, its digests still true.
set(PACKAGE_BUILD_INFO_NEXT "${CMAKE_BINARY_DIR}/BUILD_INFO")
file(CONFIGURE OUTPUT "${PACKAGE_BUILD_INFO_NEXT}" NEWLINE_STYLE UNIX CONTENT [[
# Which build of PlatformRuntimeDxe this package is.
name=@PRDXE_UI_NAME@
version=@PRDXE_VERSION@
commit=@PRDXE_COMMIT@
version-string=@PRDXE_VERSION_STRING@
file-guid=@PRDXE_FILE_GUID@
depex=@depex_text@
depex-token-answer=@depex_answer_text@
]] @ONLY)
add_custom_command(
  OUTPUT "${PACKAGE_BUILD_INFO}"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${PACKAGE_SUMS}"
  COMMAND ${CMAKE_COMMAND} -E copy "${PACKAGE_BUILD_INFO_NEXT}" "${PACKAGE_BUILD_INFO}"
  DEPENDS "${PACKAGE_BUILD_INFO_NEXT}" "${PACKAGE_FFS}"
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_EFI}"
  COMMAND ${CMAKE_COMMAND} -E copy "${PRDXE_IMAGE}" "${PACKAGE_EFI}"
  DEPENDS image "${PRDXE_IMAGE}"
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_DEBUG_EFI}"
  COMMAND ${CMAKE_COMMAND} -E copy "${PRDXE_DEBUG_IMAGE}" "${PACKAGE_DEBUG_EFI}"
  DEPENDS image-debug "${PRDXE_DEBUG_IMAGE}"
  VERBATIM)

# The names are part of the command, so a new set rebuilds the file. The files made from
# the set before (the FFS file of the first) and the digests go first: a refused set leaves
# nothing that passes for it. The second expression waits for the token answer as well.
foreach(variant DEFAULT ANSWER)
  if(variant STREQUAL DEFAULT)
    set(depex "${PACKAGE_DEPEX}")
    set(names ${depex_names})
    set(stale "${PACKAGE_FFS}")
    set(what "Dependency expression: ${depex_text}")
  else()
    set(depex "${PACKAGE_ANSWER_DEPEX}")
    set(names ${depex_answer_names})
    set(stale "")
    set(what "Dependency expression with the token answer: ${depex_answer_text}")
  endif()
  add_custom_command(
    OUTPUT "${depex}"
    COMMAND ${CMAKE_COMMAND} -E rm -f ${stale} "${PACKAGE_SUMS}"
    COMMAND ${Python3_EXECUTABLE} ${PACKAGE_TOOLS}/depex.py --include ${CMAKE_SOURCE_DIR}/include
            ${names} -o "${depex}"
    DEPENDS ${PACKAGE_TOOLS}/depex.py ${PUBLIC_HEADERS}
    COMMENT "${what}"
    VERBATIM)
endforeach()

add_custom_command(
  OUTPUT "${PACKAGE_ANSWER_MODULE_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${PACKAGE_ANSWER_MODULE_DIR}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PACKAGE_ANSWER_MODULE_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy ${TOKEN_ANSWER_SOURCES} "${PACKAGE_ANSWER_MODULE_DIR}"
  COMMAND ${CMAKE_COMMAND} -E touch "${PACKAGE_ANSWER_MODULE_STAMP}"
  DEPENDS ${TOKEN_ANSWER_SOURCES}
  COMMENT "The token answer module's sources in ${PACKAGE_ANSWER_MODULE_DIR}"
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_FFS}"
  COMMAND ${Python3_EXECUTABLE} ${PACKAGE_TOOLS}/ffs.py --guid ${PRDXE_FILE_GUID} --type driver
          --pe32 "${PACKAGE_EFI}" --depex "${PACKAGE_DEPEX}" --ui ${PRDXE_UI_NAME}
          --version ${PRDXE_VERSION_STRING} -o "${PACKAGE_FFS}"
  DEPENDS ${PACKAGE_TOOLS}/ffs.py "${PACKAGE_EFI}" "${PACKAGE_DEPEX}"
  COMMENT "FFS file ${PACKAGE_FFS}"
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_HEADERS_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${PACKAGE_DIR}/include"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PACKAGE_DIR}/include"
  COMMAND ${CMAKE_COMMAND} -E copy ${PUBLIC_HEADERS} "${PACKAGE_DIR}/include"
  COMMAND ${CMAKE_COMMAND} -E touch "${PACKAGE_HEADERS_STAMP}"
  DEPENDS ${PUBLIC_HEADERS}
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_SUMS}"
  COMMAND ${CMAKE_COMMAND} -DDIR=${PACKAGE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/Sha256Sums.cmake
  DEPENDS "${PACKAGE_EFI}" "${PACKAGE_DEBUG_EFI}" "${PACKAGE_DEPEX}" "${PACKAGE_FFS}"
          "${PACKAGE_INF}" "${PACKAGE_ANSWER_DEPEX}" "${PACKAGE_ANSWER_INF}"
          "${PACKAGE_ANSWER_MODULE_STAMP}" "${PACKAGE_DEC}" "${PACKAGE_BUILD_INFO}"
          "${PACKAGE_HEADERS_STAMP}"
          ${CMAKE_SOURCE_DIR}/cmake/Sha256Sums.cmake
  COMMENT "Package digests"
  VERBATIM)

add_custom_target(package ALL DEPENDS "${PACKAGE_SUMS}")
