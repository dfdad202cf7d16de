// The players' port settings (see port_players.h). Values that are not
// numbers leave the current kind, dead zone or mode as they were; a "map."
// key only adds or changes a binding, so one deleted from the file keeps
// its effect until the next start.
#include "frontend/input/port_players.h"

#include <cstdio>
#include <string>

#include "frontend/input/host_devices.h"
#include "frontend/input/input_map.h"
#include "frontend/port_settings.h"

void tolvane_apply_players()
{
    for (int i = 0; i < 2; i++) {
        PlayerInput& p = g_players[i];
        const std::string prefix = "player" + std::to_string(i) + ".";
        const std::string guid = tolvane_port.get(prefix + "guid", "");
        if (!tolvane_port.get(prefix + "kind", "").empty()) {
            // A new device choice: the old pad goes, and so does the
            // instance it would be preferred by.
            close_player_pad(p);
            const int kind = tolvane_port.number(prefix + "kind", p.kind);
            p.kind = kind < 0 ? 0 : kind > 2 ? 2 : kind;
            std::snprintf(p.guid, sizeof p.guid, "%s", guid.c_str());
            p.preferred_instance_id = -1;
        }
        const int deadzone = tolvane_port.number(prefix + "deadzone", p.deadzone);
        p.deadzone = deadzone < 0 ? 0 : deadzone > 32767 ? 32767 : deadzone;
        p.mode = tolvane_port.number(prefix + "mode", p.mode) == 2 ? 2 : 1;
    }
    for (const auto& [key, value] : tolvane_port.values) {
        if (key.compare(0, 4, "map.") != 0)
            continue;
        const size_t dot = key.find('.', 4);
        if (dot == std::string::npos)
            continue;
        const std::string guid = key.substr(4, dot - 4);
        auto it = controller_maps_by_guid.find(guid);
        if (it == controller_maps_by_guid.end())
            it = controller_maps_by_guid.emplace(guid, controller_map).first;
        apply_sources_to_map(it->second, std::string_view(key).substr(dot + 1), value);
    }
    refresh_player_devices();
}
