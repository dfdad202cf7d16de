# Guest toolchain: cross-compiles small MIPS programs, checks that only
# R3000A instructions went in, packs PS-X EXEs and translates them with our
# translator into modules compiled by gcc and by tcc.
#
#   psx_guest_program(NAME SOURCES a.c b.S ... [NO_MODULES] [LINKED] [JUMP_TABLES] [SPLIT N]
#                     [REFUSED list] [NO_SEEDS] [DISCOVERY whole-image|reachable])
#
# Produces in ${PSX_GUEST_OUT}: NAME.elf, NAME.exe, NAME.seeds (the ELF's
# function symbols), NAME.toml (the program's game.toml), NAME.c (translated
# from the EXE as that game.toml says), NAME.gcc.so and NAME.tcc.so, and a
# target guest_NAME that builds them. NO_SEEDS translates with an empty seed
# list, as a program without symbols is; DISCOVERY sets the discovery mode
# (whole-image by default). Translation is strict unless REFUSED is given.
# LINKED also makes an object library NAME_module to link the translation
# into an executable, the way the game module is linked into the product,
# and NAME.tcc.o, the tcc build as one relocatable object to link the same way.
# JUMP_TABLES lets the compiler turn switch statements into jump tables, the
# way a game is built; every other program is built without them.
# REFUSED names a list of the words outside the R3000A set that the program
# holds on purpose (as the check prints them, without file and address): the
# check must then refuse exactly those.
# SPLIT N spreads the translated functions over NAME.c.0.c ... NAME.c.<N-1>.c
# beside NAME.c, the way a game-sized module is compiled in parallel; every
# module takes all the files.

find_program(PSX_GUEST_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(PSX_TCC tcc REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(PSX_GUEST_OUT ${CMAKE_BINARY_DIR}/guest/bin CACHE INTERNAL "")
set(PSX_GUEST_LIB ${CMAKE_SOURCE_DIR}/guest/lib)
file(GLOB PSX_GUEST_HEADERS CONFIGURE_DEPENDS ${PSX_GUEST_LIB}/*.h ${PSX_GUEST_LIB}/*.inc)
set(PSX_GUEST_CFLAGS
  -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 -mno-gpopt -mno-llsc
  -mno-check-zero-division -ffreestanding -nostdlib -fno-jump-tables -fno-builtin
  -O2 -Wall -Wextra -Werror -I${PSX_GUEST_LIB})
set(PSX_GUEST_LDFLAGS -static -no-pie -T ${PSX_GUEST_LIB}/psx.ld -Wl,--no-warn-rwx-segments -Wl,--build-id=none)
set(PSX_TRANSLATED_CFLAGS -Wno-unused-label -Wno-unused-function -Wno-unused-variable -Werror)
# gcc's RTL global CSE finds next to nothing in translated code (its stores
# to the load scoreboard's bytes may alias everything) but takes a third of
# the compile time of a large module.
if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
  list(PREPEND PSX_TRANSLATED_CFLAGS -fno-gcse)
endif()
# A translation is a few functions of tens of thousands of accesses; inline
# AddressSanitizer checks make gcc's passes over them run for tens of minutes.
# Checks as calls cover the same accesses and build as fast as a plain build.
if(KV_SANITIZE MATCHES "address" AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
  list(APPEND PSX_TRANSLATED_CFLAGS --param=asan-instrumentation-with-call-threshold=0)
endif()

# tcc must accept a translation silently: any diagnostic fails the build.
# kind: -shared (a loadable module) or -r (one object to link).
function(psx_tcc_build output kind)
  get_filename_component(file ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "tcc=$0 inc=$1 kind=$2 dst=$3; shift 3; out=$(\"$tcc\" $kind -O2 -I\"$inc\" \"$@\" -o \"$dst\" 2>&1); st=$?; [ -z \"$out\" ] || { echo \"$out\"; exit 1; }; exit $st"
            ${PSX_TCC} ${CMAKE_SOURCE_DIR}/runtime/core ${kind} ${output} ${ARGN}
    DEPENDS ${ARGN} ${PSX_TRANSLATED_HEADERS}
    COMMENT "tcc: ${file}"
    VERBATIM)
endfunction()

# NAME.toml, the game.toml of ${PSX_GUEST_OUT}/NAME.exe and NAME.seeds, and
# the command that translates as it says into the files `outputs`.
# patches: "ID:ADDRESS:EXPECTED:REPLACEMENT" words put in before translation.
function(psx_translate_from_toml name strict discovery split_arg outputs patches)
  set(out ${PSX_GUEST_OUT})
  set(patch_text "")
  foreach(p ${patches})
    string(REPLACE ":" ";" f ${p})
    list(GET f 0 id)
    list(GET f 1 address)
    list(GET f 2 expected)
    list(GET f 3 replacement)
    string(APPEND patch_text "\n[[recompiler.patch]]\nid = \"${id}\"\naddress = \"${address}\"\n"
           "expected = \"${expected}\"\nreplacement = \"${replacement}\"\n")
  endforeach()
  file(GENERATE OUTPUT ${out}/${name}.toml CONTENT
"# The guest program ${name} as a game: its executable and how it is translated.
[game]
name = \"${name}\"
exe = \"${out}/${name}.exe\"

[recompiler]
seeds = \"${out}/${name}.seeds\"
out_dir = \"${out}\"
out_stem = \"${name}\"
strict = ${strict}
discovery = \"${discovery}\"
${patch_text}")
  add_custom_command(OUTPUT ${outputs}
    COMMAND $<TARGET_FILE:kestravin-game> ${split_arg} ${out}/${name}.toml
    DEPENDS ${out}/${name}.exe ${out}/${name}.seeds ${out}/${name}.toml kestravin-game
    COMMENT "translate: ${name}"
    VERBATIM)
endfunction()

# The files NAME's translation is spread over, SPLIT of them: NAME.c and
# NAME.c.0.c ... into srcs_var, and the translator's argument for them into
# arg_var.
function(psx_split_files name split srcs_var arg_var)
  if(NOT split MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${name}: SPLIT takes a file count of 1 or more")
  endif()
  set(srcs ${PSX_GUEST_OUT}/${name}.c)
  set(arg)
  if(split GREATER 1)
    set(arg --split ${split})
    math(EXPR last "${split} - 1")
    foreach(k RANGE ${last})
      list(APPEND srcs ${PSX_GUEST_OUT}/${name}.c.${k}.c)
    endforeach()
  endif()
  set(${srcs_var} ${srcs} PARENT_SCOPE)
  set(${arg_var} ${arg} PARENT_SCOPE)
endfunction()

function(psx_guest_program name)
  cmake_parse_arguments(G "NO_MODULES;LINKED;JUMP_TABLES;NO_SEEDS" "SPLIT;REFUSED;DISCOVERY" "SOURCES;PATCHES" ${ARGN})
  set(cflags ${PSX_GUEST_CFLAGS})
  if(G_JUMP_TABLES)
    list(REMOVE_ITEM cflags -fno-jump-tables)
  endif()
  set(out ${PSX_GUEST_OUT})
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  foreach(s ${G_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  set(rt ${PSX_GUEST_LIB}/crt0.S ${PSX_GUEST_LIB}/libc.c)

  set(check $<TARGET_FILE:kestravin-game> --check-r3000 ${out}/${name}.elf)
  set(check_deps)
  if(G_REFUSED)
    get_filename_component(refused ${G_REFUSED} ABSOLUTE)
    set(check_script ${CMAKE_SOURCE_DIR}/tests/tools/translator/check_refused.sh)
    set(check sh ${check_script} $<TARGET_FILE:kestravin-game> ${out}/${name}.elf ${refused})
    set(check_deps ${check_script} ${refused})
  endif()
  add_custom_command(OUTPUT ${out}/${name}.elf
    COMMAND ${PSX_GUEST_CC} ${cflags} ${PSX_GUEST_LDFLAGS} ${rt} ${srcs} -o ${out}/${name}.elf
    COMMAND ${check}
    DEPENDS ${srcs} ${rt} ${PSX_GUEST_LIB}/psx.ld ${PSX_GUEST_HEADERS} kestravin-game ${check_deps}
    COMMENT "guest: ${name}.elf"
    VERBATIM)
  add_custom_command(OUTPUT ${out}/${name}.exe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/psxexe/psxexe_pack.py ${out}/${name}.elf ${out}/${name}.exe
    DEPENDS ${out}/${name}.elf ${CMAKE_SOURCE_DIR}/tools/psxexe/psxexe_pack.py
    VERBATIM)
  set(products ${out}/${name}.elf ${out}/${name}.exe)

  if(NOT G_NO_MODULES)
    if(NOT DEFINED G_SPLIT)
      set(G_SPLIT 1)
    endif()
    psx_split_files(${name} ${G_SPLIT} csrcs split_arg)
    # The seed list: the ELF's function symbols, or nothing at all.
    if(G_NO_SEEDS)
      file(GENERATE OUTPUT ${out}/${name}.seeds CONTENT "# No seeds: the entry point and discovery alone.\n")
    else()
      add_custom_command(OUTPUT ${out}/${name}.seeds
        COMMAND $<TARGET_FILE:kestravin-game> --write-seeds ${out}/${name}.elf -o ${out}/${name}.seeds
        DEPENDS ${out}/${name}.elf kestravin-game
        VERBATIM)
    endif()
    set(strict true)
    if(G_REFUSED)
      set(strict false)
    endif()
    set(discovery whole-image)
    if(G_DISCOVERY)
      set(discovery ${G_DISCOVERY})
    endif()
    psx_translate_from_toml(${name} ${strict} ${discovery} "${split_arg}" "${csrcs}" "${G_PATCHES}")
    psx_tcc_build(${out}/${name}.tcc.so -shared ${csrcs})
    add_library(${name}_gcc MODULE ${csrcs})
    target_include_directories(${name}_gcc PRIVATE ${CMAKE_SOURCE_DIR}/runtime/core)
    target_compile_options(${name}_gcc PRIVATE ${PSX_TRANSLATED_CFLAGS})
    set_target_properties(${name}_gcc PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".gcc.so"
      LIBRARY_OUTPUT_DIRECTORY ${out})
    list(APPEND products ${out}/${name}.tcc.so)
    if(G_LINKED)
      add_library(${name}_module OBJECT ${csrcs})
      target_include_directories(${name}_module PRIVATE ${CMAKE_SOURCE_DIR}/runtime/core)
      # Only executables link it: as position-independent executable code
      # each of its many reads of a runtime global is one instruction, not
      # an address load through the GOT and then the read.
      target_compile_options(${name}_module PRIVATE ${PSX_TRANSLATED_CFLAGS} -fPIE)
      psx_tcc_build(${out}/${name}.tcc.o -r ${csrcs})
      list(APPEND products ${out}/${name}.tcc.o)
    endif()
  endif()

  add_custom_target(guest_${name} ALL DEPENDS ${products})
  if(NOT G_NO_MODULES)
    add_dependencies(guest_${name} ${name}_gcc)
  endif()
  # The program alone, for its discs: they need neither of its modules.
  add_custom_target(guest_${name}_exe DEPENDS ${out}/${name}.elf ${out}/${name}.exe)
endfunction()

# A bootable disc of a guest program, made by our fixture generator:
#
#   psx_guest_disc(NAME PROGRAM prog [VOLUME id] [BOOT name] [FILES NAME=PATH ...] [DEPENDS ...])
#
# makes ${PSX_GUEST_OUT}/NAME.cue and NAME.bin (raw Mode 2 with EDC and
# ECC): SYSTEM.CNF booting prog's EXE (stored as BOOT when given, else as
# PROG.EXE), and the data files in the root directory; DEPENDS names what
# makes them. Target psx_disc_NAME.
function(psx_guest_disc name)
  cmake_parse_arguments(D "" "PROGRAM;VOLUME;BOOT;BOOT_ARGS" "FILES;DEPENDS" ${ARGN})
  set(out ${PSX_GUEST_OUT})
  set(args)
  set(deps)
  foreach(f ${D_FILES})
    list(APPEND args --file ${f})
    string(REGEX REPLACE "^[^=]*=" "" path ${f})
    list(APPEND deps ${path})
  endforeach()
  if(D_VOLUME)
    list(APPEND args --volume ${D_VOLUME})
  endif()
  if(D_BOOT)
    list(APPEND args --boot ${D_BOOT})
  endif()
  if(D_BOOT_ARGS)
    list(APPEND args --boot-args ${D_BOOT_ARGS})
  endif()
  set(gen ${CMAKE_SOURCE_DIR}/tools/discgen)
  add_custom_command(OUTPUT ${out}/${name}.cue ${out}/${name}.bin
    COMMAND ${Python3_EXECUTABLE} ${gen}/discgen.py program ${out}/${D_PROGRAM}.exe ${out}/${name}.cue ${args}
    DEPENDS ${out}/${D_PROGRAM}.exe ${deps} ${D_DEPENDS} ${gen}/discgen.py ${gen}/cdsector.py
    COMMENT "disc: ${name}.cue"
    VERBATIM)
  add_custom_target(psx_disc_${name} ALL DEPENDS ${out}/${name}.cue)
  add_dependencies(psx_disc_${name} guest_${D_PROGRAM}_exe)
endfunction()

# A PS-X EXE from outside (no ELF, no symbols), translated as a user's game
# is: its own game.toml with an empty seed list, whole-image discovery, and
# not strict (such programs may hold words outside the R3000A set on
# purpose), its functions spread over SPLIT files (4 unless given) as a
# game's are, whose size nothing tells before it is translated. The EXE is
# copied to ${PSX_GUEST_OUT}/NAME.exe beside its modules NAME.gcc.so and
# NAME.tcc.so; target guest_NAME.
#
#   psx_translated_exe(NAME EXE path [SPLIT N])
function(psx_translated_exe name)
  cmake_parse_arguments(X "" "EXE;SPLIT" "" ${ARGN})
  set(out ${PSX_GUEST_OUT})
  file(MAKE_DIRECTORY ${out})
  string(MAKE_C_IDENTIFIER ${name} id)
  add_custom_command(OUTPUT ${out}/${name}.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${X_EXE} ${out}/${name}.exe
    DEPENDS ${X_EXE}
    VERBATIM)
  file(GENERATE OUTPUT ${out}/${name}.seeds CONTENT "# No seeds: the entry point and discovery alone.\n")
  if(NOT DEFINED X_SPLIT)
    set(X_SPLIT 4)
  endif()
  psx_split_files(${name} ${X_SPLIT} csrcs split_arg)
  psx_translate_from_toml(${name} false whole-image "${split_arg}" "${csrcs}" "")
  psx_tcc_build(${out}/${name}.tcc.so -shared ${csrcs})
  add_library(${id}_gcc MODULE ${csrcs})
  target_include_directories(${id}_gcc PRIVATE ${CMAKE_SOURCE_DIR}/runtime/core)
  target_compile_options(${id}_gcc PRIVATE ${PSX_TRANSLATED_CFLAGS})
  set_target_properties(${id}_gcc PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".gcc.so"
    LIBRARY_OUTPUT_DIRECTORY ${out})
  add_custom_target(guest_${id} ALL DEPENDS ${out}/${name}.exe ${out}/${name}.tcc.so)
  add_dependencies(guest_${id} ${id}_gcc)
endfunction()
