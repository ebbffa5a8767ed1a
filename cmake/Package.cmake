# build/package: what an integrator takes. The image, its DXE dependency expression, the
# FFS file a firmware volume holds, the binary module description for a platform build,
# the public headers and the digests of all of them. Everything here is a function of the
# sources alone (no stamps, no paths), so two builds of one commit give the same bytes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The module's name in every firmware volume it is put in: never changes.
set(PRDXE_FILE_GUID "BCDA95D0-BF04-4212-AAC1-194754F0AEEA")
set(PRDXE_UI_NAME "PlatformRuntimeDxe")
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

set(PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
set(PACKAGE_TOOLS "${CMAKE_SOURCE_DIR}/tools/package")
set(PACKAGE_EFI "${PACKAGE_DIR}/PlatformRuntimeDxe.efi")
# The debug image, for a board that loads but does not answer: the same module with its
# console reports of what it does without (driver/DebugReport.h).
set(PACKAGE_DEBUG_EFI "${PACKAGE_DIR}/PlatformRuntimeDxeDebug.efi")
set(PACKAGE_DEPEX "${PACKAGE_DIR}/PlatformRuntimeDxe.depex")
set(PACKAGE_FFS "${PACKAGE_DIR}/PlatformRuntimeDxe.ffs")
set(PACKAGE_INF "${PACKAGE_DIR}/PlatformRuntimeDxe.inf")
set(PACKAGE_SUMS "${PACKAGE_DIR}/SHA256SUMS")
set(PACKAGE_HEADERS_STAMP "${CMAKE_BINARY_DIR}/package-headers.stamp")
file(GLOB PUBLIC_HEADERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/include/*.h")

configure_file(${CMAKE_SOURCE_DIR}/cmake/PlatformRuntimeDxe.inf.in "${PACKAGE_INF}" @ONLY
               NEWLINE_STYLE UNIX)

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

# The names are part of the command, so a new set rebuilds the file.
add_custom_command(
  OUTPUT "${PACKAGE_DEPEX}"
  COMMAND ${Python3_EXECUTABLE} ${PACKAGE_TOOLS}/depex.py --include ${CMAKE_SOURCE_DIR}/include
          ${depex_names} -o "${PACKAGE_DEPEX}"
  DEPENDS ${PACKAGE_TOOLS}/depex.py ${PUBLIC_HEADERS}
  COMMENT "Dependency expression: ${depex_text}"
  VERBATIM)

add_custom_command(
  OUTPUT "${PACKAGE_FFS}"
  COMMAND ${Python3_EXECUTABLE} ${PACKAGE_TOOLS}/ffs.py --guid ${PRDXE_FILE_GUID} --type driver
          --pe32 "${PACKAGE_EFI}" --depex "${PACKAGE_DEPEX}" --ui ${PRDXE_UI_NAME}
          --version ${PROJECT_VERSION} -o "${PACKAGE_FFS}"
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
  DEPENDS "${PACKAGE_EFI}" "${PACKAGE_DEBUG_EFI}" "${PACKAGE_DEPEX}" "${PACKAGE_FFS}" "${PACKAGE_INF}"
          "${PACKAGE_HEADERS_STAMP}" ${CMAKE_SOURCE_DIR}/cmake/Sha256Sums.cmake
  COMMENT "Package digests"
  VERBATIM)

add_custom_target(package ALL DEPENDS "${PACKAGE_SUMS}")
