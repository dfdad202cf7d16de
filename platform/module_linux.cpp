// Loadable modules through the dynamic loader. The export walk reads the
// module's dynamic section as the loader mapped it: the symbol table, its
// string table and a hash table, which alone tells how many symbols there
// are (DT_HASH's chain count, or the end of DT_GNU_HASH's last chain).
#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>

namespace KestravinV4 {

HostModule* host_module_open(const char* path, std::string* error)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* why = dlerror();
        *error = why ? why : "unknown loader error";
    }
    return static_cast<HostModule*>(handle);
}

void* host_module_symbol(HostModule* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void host_module_close(HostModule* module)
{
    if (module)
        dlclose(module);
}

namespace {

// The number of dynamic symbols, from DT_GNU_HASH: past the highest bucket's
// chain, whose last entry has bit 0 set.
uint32_t gnu_hash_symbols(const uint32_t* h)
{
    const uint32_t nbuckets = h[0], symoffset = h[1], bloom = h[2];
    const uint32_t* buckets = h + 4 + bloom * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; b++)
        if (buckets[b] > last)
            last = buckets[b];
    if (last < symoffset)
        return symoffset;
    while ((chain[last - symoffset] & 1u) == 0)
        last++;
    return last + 1;
}

// glibc relocates the dynamic section's addresses in place; a value below
// the load base is still an offset.
template <typename T>
const T* dyn_ptr(const link_map* lm, ElfW(Addr) v)
{
    return reinterpret_cast<const T*>(v < lm->l_addr ? v + lm->l_addr : v);
}

}  // namespace

bool host_module_each_export(HostModule* module, const std::function<void(const char* name)>& fn)
{
    link_map* lm = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld)
        return false;
    const ElfW(Sym)* syms = nullptr;
    const char* strs = nullptr;
    const uint32_t* hash = nullptr;
    const uint32_t* gnu_hash = nullptr;
    for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; d++) {
        if (d->d_tag == DT_SYMTAB)
            syms = dyn_ptr<ElfW(Sym)>(lm, d->d_un.d_ptr);
        else if (d->d_tag == DT_STRTAB)
            strs = dyn_ptr<char>(lm, d->d_un.d_ptr);
        else if (d->d_tag == DT_HASH)
            hash = dyn_ptr<uint32_t>(lm, d->d_un.d_ptr);
        else if (d->d_tag == DT_GNU_HASH)
            gnu_hash = dyn_ptr<uint32_t>(lm, d->d_un.d_ptr);
    }
    if (!syms || !strs || (!hash && !gnu_hash))
        return false;
    const uint32_t n = hash ? hash[1] : gnu_hash_symbols(gnu_hash);
    for (uint32_t i = 1; i < n; i++) {
        const ElfW(Sym)& s = syms[i];
        const unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
        if (s.st_shndx == SHN_UNDEF || type != STT_FUNC || (bind != STB_GLOBAL && bind != STB_WEAK) ||
            ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT)
            continue;
        fn(strs + s.st_name);
    }
    return true;
}

}  // namespace KestravinV4
