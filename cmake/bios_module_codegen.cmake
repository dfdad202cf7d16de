# Writes OUT, the header that gives user BIOS modules their code-generation
# hash: the first 32 bits of a SHA-256 over the contents of FILES (the
# translator's sources, the headers translated code includes, the module
# glue and builder), so that a module is built again, in a cache folder of
# its own, whenever anything that shapes its code changes.
#
#   cmake -DOUT=header -DFILES="a|b|..." -P bios_module_codegen.cmake
string(REPLACE "|" ";" files "${FILES}")
set(digests "")
foreach(f ${files})
  file(SHA256 ${f} d)
  string(APPEND digests "${d}\n")
endforeach()
string(SHA256 all "${digests}")
string(SUBSTRING ${all} 0 8 hash)
string(TOUPPER ${hash} hash)
file(WRITE ${OUT}.tmp
"/* Generated at build time from the translator and the translated-code
 * contract (cmake/bios_module_codegen.cmake). Do not edit. */
#define PSX_BIOS_MODULE_CODEGEN_HASH 0x${hash}u
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
