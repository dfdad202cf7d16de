// game_options.toml: the few of the game's own option values in guest RAM
// (one or two bytes each) whose values the runtime keeps from one run to
// the next, read into GameOptions. The persistence itself is the C module
// of game_options.h.
#include "config/config_internal.h"

#include <system_error>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

GameOptions load_game_options(const fs::path& path)
{
    GameOptions out;
    if (path.empty())
        return out;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return out;
    const toml::value root = parse_toml_file(path, "game options file");
    if (!root.contains("option"))
        return out;
    for (const toml::value& t : toml::find(root, "option").as_array()) {
        GameOption o;
        o.name = toml::find<std::string>(t, "name");
        o.addr = read_hex(t, "addr", fmt::format("game_options [[option]] '{}' addr", o.name));
        o.size = static_cast<int32_t>(toml::find<int64_t>(t, "size"));
        if (o.size != 1 && o.size != 2)
            refuse(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, o.size));
        if (t.contains("init_store_pc"))
            o.init_store_pc = read_hex(t, "init_store_pc", fmt::format("game_options '{}' init_store_pc", o.name));
        // Bounds only with a max; a lone min is not read.
        if (t.contains("max")) {
            o.max = toml::find<int64_t>(t, "max");
            o.min = t.contains("min") ? toml::find<int64_t>(t, "min") : 0;
            if (o.max < o.min)
                refuse(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
            o.has_bounds = true;
        }
        out.options.push_back(std::move(o));
    }
    return out;
}

}  // namespace KestravinV4
