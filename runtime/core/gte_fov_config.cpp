// The field-of-view setting: [video] fov_scale read from a TOML file, the
// range every reader of it checks, and its hand-off to the projection as a
// ratio of thousandths. A refused value is said once, on standard error,
// and the scale stays 1.0 (the console's own projection).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include <toml.hpp>

#include "config/config.h"
#include "runtime/core/gte_enhance.h"

namespace {

double refused(const std::string& why)
{
    std::fprintf(stderr, "kestravin: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", why.c_str());
    return 1.0;
}

// The parser's message as one line of the log: its first.
std::string first_line(const char* message)
{
    std::string m = message;
    const size_t end = m.find('\n');
    if (end != std::string::npos)
        m.erase(end);
    while (!m.empty() && (m.back() == ' ' || m.back() == '\r'))
        m.pop_back();
    return m;
}

}  // namespace

extern "C" {

int psx_projection_scale_valid(double scale)
{
    return std::isfinite(scale) && scale > 0.0 && scale <= 8.0;
}

double psx_projection_scale_load_config(const char* path)
{
    toml::value root;
    try {
        std::istringstream text(KestravinV4::read_toml_text(path ? path : "", "settings file"));
        root = toml::parse(text, path ? path : "");
        if (!root.is_table() || !root.contains("video"))
            return 1.0;
        const toml::value& video = toml::find(root, "video");
        if (!video.as_table().count("fov_scale"))
            return 1.0;
    } catch (const std::exception& e) {
        return refused(first_line(e.what()));
    }
    const toml::value& v = toml::find(root, "video", "fov_scale");
    if (!v.is_integer() && !v.is_floating())
        return refused("must be a number");
    const double scale = v.is_integer() ? (double)v.as_integer() : v.as_floating();
    if (!psx_projection_scale_valid(scale))
        return refused("must be > 0 and <= 8");
    return scale;
}

void psx_projection_scale_apply(double scale)
{
    if (!(scale > 0.0) || scale == 1.0) {
        gte_set_fov_scale(1, 1);
        return;
    }
    const double thousandths = std::min(std::floor(scale * 1000.0 + 0.5), (double)INT32_MAX);
    gte_set_fov_scale(1000, std::max((int32_t)thousandths, 1));
}

}  // extern "C"
