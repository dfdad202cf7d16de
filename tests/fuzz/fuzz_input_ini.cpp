// input.ini through the reader start-up uses, over the default maps. Every
// source it keeps must be one sampling can read: a button or an axis half
// the host has.
#include <cstdlib>

#include "frontend/input/input_map.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ControllerMap defaults = [] {
        ControllerMap m = controller_map;
        for (PsxButtonMap& e : m)
            e.sources.clear();
        return m;
    }();
    controller_map = defaults;
    controller_maps_by_guid.clear();
    input_config_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto check = [](const ControllerMap& map) {
        for (const PsxButtonMap& e : map)
            for (const ControllerSource& s : e.sources)
                if (s.kind == k_source_button ? s.index >= k_host_button_count
                                              : (s.kind != k_source_axis_positive && s.kind != k_source_axis_negative) ||
                                                    s.index >= k_axis_count)
                    std::abort();
    };
    check(controller_map);
    for (const auto& [guid, map] : controller_maps_by_guid)
        check(map);
    if (controller_deadzone < 0 || controller_deadzone > 32767)
        std::abort();
    return 0;
}
