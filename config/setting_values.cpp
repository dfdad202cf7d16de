// Setting value parsers that game.toml's [video] table and settings.toml
// share: aspect ratios written W:H, numbers written as integers or floats,
// and the choice lists of the picture settings.
#include "config/config_internal.h"

#include <stdexcept>

namespace KestravinV4 {

namespace {

constexpr int32_t k_aspect_term_max = 99;

// One term of W:H: the standard base-10 conversion (leading blanks and a sign
// allowed), which must consume the whole part and fit an int.
bool aspect_term(const std::string& part, int32_t& out)
{
    try {
        size_t used = 0;
        const int v = std::stoi(part, &used, 10);
        if (used != part.size())
            return false;
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool parse_aspect_ratio(const std::string& text, int32_t* w, int32_t* h)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    int32_t a = 0, b = 0;
    if (!aspect_term(text.substr(0, colon), a) || !aspect_term(text.substr(colon + 1), b))
        return false;
    if (a < 1 || a > k_aspect_term_max || b < 1 || b > k_aspect_term_max)
        return false;
    // No narrower than 4:3, no wider than 32:9, in integers.
    if (3 * a < 4 * b || 9 * a > 32 * b)
        return false;
    *w = a;
    *h = b;
    return true;
}

double toml_number(const toml::value& table, const char* key)
{
    const toml::value& v = toml::find(table, key);
    if (v.is_integer())
        return static_cast<double>(v.as_integer());
    return v.as_floating();
}

}  // namespace KestravinV4
