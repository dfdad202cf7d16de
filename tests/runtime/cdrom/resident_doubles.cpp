/*
 * Answers or records calls on their way to the mod runtime. With --wrap the linker sends a call to
 * the __wrap_ function, which reaches the wrapped one as __real_. The wrappers and the tests share
 * one static State, so reset() must come before a test sets its fingerprint.
 */
#include "resident_doubles.h"

#include <vector>

namespace resident_doubles {

static State s_state;

State& state() { return s_state; }
void reset() { s_state = State(); }

// Uses find rather than [], so that asking for a name never counted gives 0 and adds no entry.
uint64_t counter(const std::string& name)
{
    const auto it = s_state.counters.find(name);
    return it == s_state.counters.end() ? 0 : it->second;
}

}  // namespace resident_doubles

using resident_doubles::s_state;

// The C++ services are wrapped under their mangled names.
extern "C" {

void __real_psx_mod_counter_add(const char* name, uint32_t amount);
bool __real__ZN11KestravinV434mod_runtime_read_disc_file_sectorsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjRSt6vectorIhSaIhEERjSC_PS5_(
    const std::string& name, uint32_t max_bytes, std::vector<uint8_t>& data, uint32_t& lba, uint32_t& size,
    std::string* error);

void __wrap_psx_mod_counter_add(const char* name, uint32_t amount)
{
    // A null name cannot become a map key; the call is still passed on below.
    if (name && name[0])
        s_state.counters[name] += amount;
    __real_psx_mod_counter_add(name, amount);
}

const std::string& __wrap__ZN11KestravinV423mod_runtime_fingerprintB5cxx11Ev() { return s_state.fingerprint; }

bool __wrap__ZN11KestravinV434mod_runtime_read_disc_file_sectorsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjRSt6vectorIhSaIhEERjSC_PS5_(
    const std::string& name, uint32_t max_bytes, std::vector<uint8_t>& data, uint32_t& lba, uint32_t& size,
    std::string* error)
{
    s_state.disc_file_reads++;
    return __real__ZN11KestravinV434mod_runtime_read_disc_file_sectorsERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjRSt6vectorIhSaIhEERjSC_PS5_(
        name, max_bytes, data, lba, size, error);
}

}  // extern "C"
