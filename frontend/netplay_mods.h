// The mod commit of a netplay launch, in place of the offline one.
#pragma once

#include <cstdint>
#include <string>

// Runs the netplay commit the launch calls for, chosen once: the title's
// netplay profile (its display aspect chosen first, from the host's offer
// or the current display, and fixed after), else with content negotiation
// the lobby's offer or, without one, the LAN offer of the local selection,
// else own view. False with the reason in *error.
bool netplay_commit_mods(const std::string& disc, std::string* error);
// The profile aspect index of a display aspect: 2 for 21:9, 1 for 16:9,
// else 0 (also for a numerator or denominator below 1).
uint32_t netplay_aspect_index(int64_t num, int64_t den);
