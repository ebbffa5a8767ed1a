# Builds a freestanding PE32+ EFI image with clang and lld-link. /Brepro: the header's
# TimeDateStamp is a hash of the image instead of the time of the link, so that two builds
# of the same sources give the same bytes.
#   add_efi_image(NAME <target> OUTPUT <file.efi> SUBSYSTEM <efi_runtime_driver|efi_application>
#                 ENTRY <symbol> SOURCES <files...> [EXPORTS <symbols...>])
find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
    -fno-builtin -mgeneral-regs-only -O2 -Wall -Wextra -Werror -Wno-unused-parameter)

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;EXPORTS;INCLUDES" ${ARGN})
  set(objects "")
  get_filename_component(outdir "${EFI_OUTPUT}" DIRECTORY)
  set(objdir "${outdir}/obj-${EFI_NAME}")
  foreach(src IN LISTS EFI_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    string(REPLACE "/" "_" objname "${rel}")
    set(obj "${objdir}/${objname}.obj")
    set(includes "")
    foreach(inc IN LISTS EFI_INCLUDES)
      list(APPEND includes "-I${inc}")
    endforeach()
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${objdir}"
      COMMAND ${EFI_CLANGXX} ${EFI_CXX_FLAGS} ${includes} -MD -MF "${obj}.d" -c "${abs}" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "EFI ${rel}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(exports "")
  foreach(sym IN LISTS EFI_EXPORTS)
    list(APPEND exports "/export:${sym},DATA")
  endforeach()
  add_custom_command(
    OUTPUT "${EFI_OUTPUT}"
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /nodefaultlib
            /dll /opt:ref /opt:icf /Brepro
            /map:${EFI_OUTPUT}.map ${exports} /out:${EFI_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${EFI_NAME} ALL DEPENDS "${EFI_OUTPUT}")
endfunction()
