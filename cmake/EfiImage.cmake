# Builds a freestanding PE32+ EFI image with clang and lld-link.
#   add_efi_image(NAME <target> OUTPUT <file.efi> SUBSYSTEM <efi_runtime_driver|efi_application>
#                 ENTRY <symbol> SOURCES <files...> [EXPORTS <symbols...>]
#                 (a .c source is compiled as C11, every other as C++20)
#                 [SYMBOLS <file.debug.efi>] [DEFINES <NAME=VALUE...>])
# SYMBOLS also links the same code compiled with -g into a copy that carries DWARF (for
# gdb and llvm-symbolizer); the image itself carries no debugging information. Both are
# linked with /debug:dwarf under the same file name, so that the debug directory and the
# export directory's name are the same size in both and every section lies at the same RVA
# in the copy as in the image; the image's symbol table is then cut off
# (cmake/DropSymbolTable.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_CLANG NAMES clang clang-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# How the driver's code is generated: one list for the image and for the benchmark's copy
# of the driver (bench/), so that the instructions counted there are the image's.
set(EFI_FREESTANDING_FLAGS
    -ffreestanding          # no hosted C library: firmware has none
    -fno-exceptions         # no unwinder in firmware
    -fno-rtti               # no typeid or dynamic_cast, and no type data in the image
    -fno-threadsafe-statics # no __cxa_guard calls around function statics: no runtime has them
    -mno-red-zone           # interrupt handlers use the stack below the stack pointer
    -fno-stack-protector    # no canary runtime to call
    -mno-stack-arg-probe    # no __chkstk to call for frames larger than a page
    -fno-builtin            # the driver's own loops stay loops, not calls of memset or memcpy
    -mgeneral-regs-only     # no SSE or x87 state, which callers need not save for the driver
    -O2)                    # the image's optimisation, whatever the build type
# Warnings of every build of the project's code, the host's too.
set(EFI_WARNINGS
    -Wall -Wextra          # the usual warnings and the extra ones
    -Werror                # a warning stops the build
    -Wno-unused-parameter) # UEFI signatures pass parameters an implementation may not need
set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows # PE/COFF objects and the x64 calling convention UEFI uses
    -std=c++20                      # the language of all the project's code
    ${EFI_FREESTANDING_FLAGS} ${EFI_WARNINGS})
# C sources (a module of the package's that the test programs run as well): the same code
# generation in C11; clang takes the C++-only flags of the list without a word.
set(EFI_C_FLAGS --target=x86_64-unknown-windows -std=c11 ${EFI_FREESTANDING_FLAGS} ${EFI_WARNINGS})

# How the objects become an image.
set(EFI_LINK_FLAGS
    /nologo           # no banner in the build output (link.exe prints one)
    /nodefaultlib     # no C runtime or import libraries: the image imports nothing
    /dll              # IMAGE_FILE_DLL and the DLL base: a module with exports, not a program
    /opt:ref          # drop code and data nothing refers to
    /opt:icf          # fold identical functions
    /filealign:0x1000 # sections lie in the file as in memory: volume tools rebase it in place
    /base:0           # no preferred address: the loader relocates it, with no allocation tried there
    /Brepro)          # TimeDateStamp from the contents: same sources, same bytes

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;OUTPUT;SUBSYSTEM;ENTRY;SYMBOLS" "SOURCES;EXPORTS;INCLUDES;DEFINES"
                        ${ARGN})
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
    foreach(def IN LISTS EFI_DEFINES)
      list(APPEND includes "-D${def}")
    endforeach()
    if(abs MATCHES "\\.c$")
      set(compile ${EFI_CLANG} ${EFI_C_FLAGS})
    else()
      set(compile ${EFI_CLANGXX} ${EFI_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${objdir}"
      COMMAND ${compile} ${includes} -MD -MF "${obj}.d" -c "${abs}" -o "${obj}"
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
  set(image_link "")
  set(image_finish "")
  if(EFI_SYMBOLS)
    set(image_link /debug:dwarf)
    set(image_finish COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/DropSymbolTable.py
                     ${EFI_OUTPUT})
  endif()
  add_custom_command(
    OUTPUT "${EFI_OUTPUT}"
    COMMAND ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} ${image_link} /subsystem:${EFI_SUBSYSTEM}
            /entry:${EFI_ENTRY} /map:${EFI_OUTPUT}.map ${exports} /out:${EFI_OUTPUT} ${objects}
    ${image_finish}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/cmake/DropSymbolTable.py
    COMMENT "Linking ${EFI_OUTPUT}"
    VERBATIM)
  set(outputs "${EFI_OUTPUT}")
  if(EFI_SYMBOLS)
    # Debugging information does not change the generated code: the copy's sections hold
    # the image's bytes at the image's addresses (tests/image/check-symbols.py checks it),
    # with the DWARF sections after them.
    set(debug_objects "")
    foreach(src IN LISTS EFI_SOURCES)
      get_filename_component(abs "${src}" ABSOLUTE)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
      string(REPLACE "/" "_" objname "${rel}")
      set(obj "${objdir}-symbols/${objname}.obj")
      add_custom_command(
        OUTPUT "${obj}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${objdir}-symbols"
        COMMAND ${EFI_CLANGXX} ${EFI_CXX_FLAGS} -g -gdwarf-4 ${includes} -MD -MF "${obj}.d" -c
                "${abs}" -o "${obj}"
        DEPENDS "${abs}"
        DEPFILE "${obj}.d"
        COMMENT "EFI ${rel} (with debugging information)"
        VERBATIM)
      list(APPEND debug_objects "${obj}")
    endforeach()
    # Linked under the image's own file name (the export directory names it), then copied.
    get_filename_component(image_name "${EFI_OUTPUT}" NAME)
    add_custom_command(
      OUTPUT "${EFI_SYMBOLS}"
      COMMAND ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
              /debug:dwarf ${exports} /out:${objdir}-symbols/${image_name} ${debug_objects}
      COMMAND ${CMAKE_COMMAND} -E copy ${objdir}-symbols/${image_name} ${EFI_SYMBOLS}
      DEPENDS ${debug_objects}
      COMMENT "Linking ${EFI_SYMBOLS}"
      VERBATIM)
    list(APPEND outputs "${EFI_SYMBOLS}")
  endif()
  add_custom_target(${EFI_NAME} ALL DEPENDS ${outputs})
endfunction()
