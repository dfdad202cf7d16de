// The netplay side of the mod runtime: the session plan fingerprint that
// every peer must reproduce, the portable plan fingerprint (one that does
// not depend on the local disc image), and the commits that take the place
// of the offline one in a netplay launch: a title netplay profile, a plan
// the lobby offered, the local selection offered on a LAN, and own view,
// where only mods that cannot change the shared simulation stay.
//
// Offers and fingerprints come from peers: their texts are read within
// their fields, and an offer is applied to the selections all or nothing.
// Every failed commit puts the record, the selections and the session
// fingerprint back as they were (the hook tables excepted: plugin
// activation, which follows every commit, builds them again).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "mods/mod_netplay_profile.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "state/netplay_lobby.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Replaces the mod plan with one fit for a netplay session and brings the offline selections back
// when the session ends. A title profile, where one exists, takes over every commit; otherwise the
// host's offer, the local selection or own view decides what is installed. The commits share the
// runtime record from state() and this fingerprint, which must hold the host's value before an
// offer is installed and be empty before a local selection is. The first commit that installs an
// offer or a local selection sets the offline manager aside, and mod_runtime_end_netplay moves it
// back.
std::string s_session_plan_fp;

// Returns false in every case, so a caller can give the reason and leave in one statement. A null
// error drops the text.
bool fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

// A peer's fixed-size text field, which need not hold a NUL.
template <size_t N>
std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A package that holds just one legacy feature is switched as a whole with set_enabled, not
// feature by feature.
bool whole_package_style(const ModPackage& p) { return p.features.size() == 1 && p.features[0].legacy; }

// The list's entries in order: a trailing ',' ends the list, a leading one
// starts it with an empty entry.
template <class F>
bool each_entry(const char* list, F&& f)
{
    // "a,,b" yields "a", an empty entry and "b". "a," yields only "a", because the step past the
    // comma lands on the terminator. An empty list calls f not once.
    const char* at = list;
    while (*at) {
        const char* end = std::strchr(at, ',');
        if (!end)
            end = at + std::strlen(at);
        // True from f ends the walk and is passed on. Callers use it both ways: as "found" in the
        // lookups and as "failed" in follow_offer.
        if (f(std::string(at, end)))
            return true;
        if (!*end)
            break;
        at = end + 1;
    }
    return false;
}

// What a failed commit puts back: the record (but for the plan last offered
// and the failure text, which tell what happened), the session fingerprint
// and the profile session's choices.
class CommitRollback {
public:
    // Copies the state as it is now, so it must be built before the first change a failure would
    // have to undo.
    CommitRollback()
        : saved_(state()),
          session_fp_(s_session_plan_fp),
          options_identity_(mod_netplay_options_identity()),
          profile_active_(psx_mod_netplay_is_active() != 0)
    {
    }
    // Moves the saved record back, so it can be called once only. It returns false for the caller
    // to pass on.
    bool restore(std::string* error, const std::string& text)
    {
        RuntimeMods& s = state();
        // Taken out first, because the assignment below overwrites the whole record.
        ModResolution last_plan = std::move(s.last_plan);
        s = std::move(saved_);
        s.last_plan = std::move(last_plan);
        s.last_error = text;
        s_session_plan_fp = session_fp_;
        psx_mod_netplay_set_options_identity(options_identity_.c_str());
        psx_mod_netplay_set_active(profile_active_);
        return fail(error, text);
    }
    // The manager from before the commit. Successful commits move it out to keep the offline
    // selections, after which restore must not be called.
    ModPackageManager& manager() { return saved_.manager; }

private:
    RuntimeMods saved_;
    std::string session_fp_;
    std::string options_identity_;
    bool profile_active_;
};

}  // namespace

// ---- feature option lists -----------------------------------------------------------

void feat_token_split(const std::string& entry, std::string& key, std::string& value)
{
    // Splits at the first '=' only, so a later one stays in the value. Without '=' the whole entry
    // is the key and the value is empty.
    const size_t eq = entry.find('=');
    key = entry.substr(0, eq);
    value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

// Tells whether a peer's list names a feature, with or without options: "hud=size~2,map" wants hud
// and map. The list must not be null here, whereas feat_csv_apply_options accepts null.
bool feat_csv_wants(const char* list, const std::string& feature)
{
    if (!list[0])
        return true;  // no list: every feature is wanted
    return each_entry(list, [&](const std::string& entry) {
        std::string key, value;
        feat_token_split(entry, key, value);
        return key == feature;
    });
}

// Applies the options a list gives for one feature. In "hud=size~2+color~red" the feature hud gets
// size 2 and color red. A feature that is absent from the list, or listed without options, changes
// nothing and counts as success.
bool feat_csv_apply_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                            const char* list, std::string* error)
{
    if (!list || !list[0])
        return true;
    std::string items;
    // items is overwritten by each entry visited, so it can be trusted only when the walk stopped
    // on a match. In "hud,hud=size~2" the first entry has no options and the second one is used.
    const bool found = each_entry(list, [&](const std::string& entry) {
        std::string key;
        feat_token_split(entry, key, items);
        return key == feature && !items.empty();
    });
    if (!found)
        return true;
    // Items before a refused one stay applied here: callers work on a copy
    // of the selections, or roll the whole commit back.
    for (size_t at = 0; at < items.size();) {
        size_t end = items.find('+', at);
        if (end == std::string::npos)
            end = items.size();
        const std::string item = items.substr(at, end - at);
        // For the last item end is the length of the text, so this steps past it and the loop
        // ends. A trailing '+' ends the loop too, without an empty item.
        at = end + 1;
        const size_t tilde = item.find('~');
        // The name must not be empty but the value may be: "size~" asks for an empty value, and
        // "~2" is malformed.
        if (tilde == std::string::npos || tilde == 0)
            return fail(error, package + "/" + feature + ": malformed option in netplay mod plan");
        const std::string option = item.substr(0, tilde);
        std::string why;
        if (!manager.set_feature_option(package, feature, option, item.substr(tilde + 1), &why))
            return fail(error, why.empty() ? package + "/" + feature + ": unsupported netplay option " + option : why);
    }
    return true;
}

// ---- fingerprints ---------------------------------------------------------------------

const std::string& mod_runtime_session_plan_fp() { return s_session_plan_fp; }
void mod_runtime_set_session_plan_fp(const std::string& fp) { s_session_plan_fp = fp; }

// Resolves the current selections with an empty disc hash, which keeps the local image out of the
// result. An empty return means that there is no fingerprint to share, and callers must treat it
// as failure, not as a value to compare.
std::string mod_runtime_plan_fingerprint_portable()
{
    const RuntimeMods& s = state();
    if (!s.initialized)
        return {};
    const ModResolution plan = s.manager.resolve(s.game_id, s.exe_sha256, "", false);
    if (!plan.ok)
        return {};
    // A plan can be ok while a resource has no data loaded. Peers could not be shown to hold the
    // same content then, so no fingerprint is given.
    for (const ModResolution::Resource& r : plan.resources)
        if (!r.data || r.sha256.size() != 64)
            return {};
    return plan.fingerprint;
}

bool mod_runtime_verify_session_plan_fp(std::string* error)
{
    // No fingerprint was agreed, so there is nothing to compare and the check passes.
    // commit_for_direct_netplay depends on this.
    if (s_session_plan_fp.empty())
        return true;
    const std::string here = mod_runtime_plan_fingerprint_portable();
    // A peer's malformed fingerprint never matches, whatever this machine resolves.
    const bool well_formed = mod_valid_sha256_text(s_session_plan_fp);
    if (well_formed && !here.empty() && here == s_session_plan_fp)
        return true;
    std::string text = "this machine resolves the session's mods differently from the host";
    // Only a well-formed fingerprint is quoted, which keeps a peer's arbitrary text out of the
    // message. The first 16 digits are enough to tell two plans apart by eye.
    if (well_formed && !here.empty())
        text += " (host " + s_session_plan_fp.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
    return fail(error, text);
}

// ---- the title netplay profile's settings ------------------------------------------------

bool prepare_profile_settings(const PSXModNetplayProfile& profile, const PsxLobbyMatchCaps* caps, ModResolution& plan,
                              std::string& fp, std::string* error)
{
    // Success with fp still empty means that the profile has no settings package.
    // commit_netplay_profile tests for this when it chooses the plan's fingerprint.
    fp.clear();
    const RuntimeMods& s = state();
    if (!s.initialized)
        return fail(error, "Title netplay settings catalog is not initialized");
    if (!profile.settings_package)
        return true;
    const std::string package_id = profile.settings_package;
    const std::string feature_id = profile.settings_feature;
    const ModPackage* package = s.manager.selected_package(package_id);
    if (!package || !find_feature(*package, feature_id))
        return fail(error, "Title netplay settings feature is not installed");
    // All changes are tried on a copy, so a refused option leaves the player's own selections
    // untouched. Only the resulting values are carried over into plan.
    ModPackageManager working = s.manager;
    std::string why;
    if (!working.set_feature_enabled(package_id, feature_id, true, &why))
        return fail(error, why);

    const bool offered = caps && caps->valid && caps->offer_count != 0;
    std::string offered_features;
    if (offered) {
        // The offer must consist of exactly one package, with the id and version installed here;
        // another version could declare other options or defaults.
        if (caps->offer_count != 1 || field_text(caps->offers[0].id) != package->id ||
            field_text(caps->offers[0].version) != package->version)
            return fail(error, "Title netplay profile accepts only its declared settings package");
        offered_features = field_text(caps->offers[0].features);
        std::string name, options;
        feat_token_split(offered_features, name, options);
        // A comma anywhere, even a trailing one, is refused, since the list may hold one entry
        // only.
        if (offered_features.find(',') != std::string::npos || name != feature_id)
            return fail(error, "Title netplay profile accepts only its declared settings feature");
    }
    for (const ModOption& option : package->options) {
        if (option.feature != feature_id)
            continue;
        // A host's offer starts from the defaults: only what it names differs.
        const std::string value =
            offered ? option.default_value : s.manager.feature_option_value(package_id, feature_id, option.id);
        if (!working.set_feature_option(package_id, feature_id, option.id, value, &why))
            return fail(error, why);
    }
    if (offered && !feat_csv_apply_options(working, package_id, feature_id, offered_features.c_str(), error))
        return false;

    ModSelection& selection = plan.selections[package_id];
    selection.version = package->version;
    ModFeatureSelection& feature = selection.features[feature_id];
    feature.enabled = true;
    // Every option is written out, even where it equals the default, so the fingerprint text below
    // lists the complete settings.
    feature.is_explicit = true;
    for (const ModOption& option : package->options)
        if (option.feature == feature_id)
            feature.values[option.id] = working.feature_option_value(package_id, feature_id, option.id);

    // Peers compare the hash of this exact text, so a change to its wording, order or line breaks
    // gives a different fingerprint for the same settings. Options a = 1 and b = 2 end the text as
    // the lines "a=1" and "b=2", whatever order the manifest declares them in.
    std::string text = "psx-trusted-settings-v1\n" + package_id + "\n" + package->version + "\n" + feature_id + "\n";
    for (const auto& [option, value] : feature.values)  // byte order of the option ids
        text += option + "=" + value + "\n";
    fp = fingerprint_text(text);
    return true;
}

// Works out the fingerprint an offer leads to without installing anything: the plan is filled and
// thrown away. Unlike a commit, it fails when there is no profile with settings or not exactly one
// offer.
bool mod_runtime_netplay_settings_fingerprint(const PsxLobbyMatchCaps* caps, std::string& fp, std::string* error)
{
    fp.clear();
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    if (!profile || !profile->settings_package || !caps || !caps->valid || caps->offer_count != 1)
        return fail(error, "Title netplay settings offer is missing");
    ModResolution plan;
    return prepare_profile_settings(*profile, caps, plan, fp, error);
}

// ---- the commits ----------------------------------------------------------------------

bool mod_runtime_clear_for_netplay(std::string* error)
{
    // The profile flag and options identity are reset even if the runtime was never initialized.
    // The session fingerprint is not touched here, so a caller that needs it empty clears it
    // itself.
    psx_mod_netplay_set_active(0);
    psx_mod_netplay_set_options_identity("");
    RuntimeMods& s = state();
    if (error)
        error->clear();
    if (!s.initialized)
        return true;
    drop_committed_plan(s);
    std::printf("kestravin: mods cleared for netplay (vanilla session)\n");
    return true;
}

// Installs the plan of a title's netplay profile: clear, check the plugins and settings, then
// write the result to the runtime. Without a profile it succeeds with the mods cleared.
bool commit_netplay_profile(const std::string& disc, const PsxLobbyMatchCaps* caps, std::string* error)
{
    // Taken before the clear, which already changes what a failure has to put back.
    CommitRollback rollback;
    mod_runtime_clear_for_netplay(error);
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    if (!profile)
        return true;
    RuntimeMods& s = state();
    if (!s.initialized || !mod_plugin_registered(profile->simulation_plugin))
        return rollback.restore(error, "Title netplay simulation plugin is not registered");
    ModResolution plan;
    std::string settings_fp, why;
    if (!prepare_profile_settings(*profile, caps, plan, settings_fp, &why))
        return rollback.restore(error, why);
    const bool offered = caps && caps->valid && caps->offer_count != 0;
    // settings_fp was computed from the offer on this machine, so a mismatch means that the
    // installed package yields other settings than the host's.
    if (profile->settings_package && offered && settings_fp != field_text(caps->plan_fingerprint))
        return rollback.restore(error, "Title netplay settings fingerprint does not match the host offer");
    // The option is read from the prepared plan and not from the player's selections, so a host's
    // offer decides here as well.
    const bool renderer_needed =
        psx_mod_netplay_aspect() != 0 ||
        (profile->renderer_option &&
         s.manager.feature_option_value(plan, profile->settings_package, profile->settings_feature,
                                        profile->renderer_option) == profile->renderer_option_value);
    if (renderer_needed && profile->renderer_plugin && !mod_plugin_registered(profile->renderer_plugin))
        return rollback.restore(error, "Title netplay renderer plugin is not registered");
    // prepare_profile_settings succeeds without looking at the offer when the profile has no
    // settings package, so such an offer has to be refused here.
    if (!profile->settings_package && offered)
        return rollback.restore(error, "Title netplay profile does not accept package mod plans");
    if (!psx_mod_netplay_set_options_identity(settings_fp.c_str()))
        return rollback.restore(error, "Title netplay settings identity is invalid");

    // This plan does not come from resolve, so its ok flag, fingerprint and plugin list are filled
    // in by hand.
    plan.ok = true;
    plan.fingerprint = profile->version;
    // Without settings the profile's version text serves as the fingerprint. Otherwise it is an
    // identity of up to 64 characters, with room for the terminator.
    if (!settings_fp.empty()) {
        char identity[65];
        if (!psx_mod_netplay_content_identity("", identity))
            return rollback.restore(error, "");
        plan.fingerprint = identity;
    }
    ModResolution::Plugin simulation;
    simulation.id = profile->simulation_plugin;
    simulation.package = profile->settings_package ? profile->settings_package : "";
    simulation.feature = profile->settings_feature ? profile->settings_feature : "";
    plan.plugins.push_back(simulation);
    if (renderer_needed && profile->renderer_plugin) {
        ModResolution::Plugin renderer;
        renderer.id = profile->renderer_plugin;
        plan.plugins.push_back(renderer);
    }
    // The last check is behind us: from here on nothing is refused, so the runtime never holds a
    // half-built plan.
    s.disc_path = disc;
    s.plan = std::move(plan);
    refresh_disc_patching(s);
    s_session_plan_fp.clear();
    psx_mod_netplay_set_active(1);
    std::printf("kestravin: title netplay profile %s (%s)\n", profile->version, profile->simulation_plugin);
    return true;
}

// Commits the local selections for a LAN session and publishes their portable fingerprint as the
// session's. An uninitialized runtime counts as a session without mods.
bool commit_for_direct_netplay(const std::string& disc, std::string* error)
{
    if (psx_mod_netplay_profile())
        return commit_netplay_profile(disc, psx_lobby_match_caps(), error);
    RuntimeMods& s = state();
    if (!s.initialized) {
        s_session_plan_fp.clear();
        return true;
    }
    CommitRollback rollback;
    // Installation compares the plan with this fingerprint. One left over from an earlier session
    // would be held against the local selection; an empty one skips the comparison.
    s_session_plan_fp.clear();
    std::string why;
    if (!mod_runtime_commit(disc, &why, false))
        return rollback.restore(error, why);
    const std::string portable = mod_runtime_plan_fingerprint_portable();
    // A plan the peers cannot reproduce must not stay installed either.
    if (portable.size() != 64)
        return rollback.restore(error, "LAN mods did not produce a verified content fingerprint.");
    s_session_plan_fp = portable;
    // Only the first netplay commit keeps the offline manager. A second commit in a row would
    // otherwise store selections that may already follow a host.
    if (!offline_manager_before_netplay())
        offline_manager_before_netplay() = std::move(rollback.manager());
    return true;
}

namespace {

// Brings the selections in line with the host's offer, as far as this
// machine can; false with the reason at the first refusal.
bool follow_offer(ModPackageManager& m, const PsxLobbyMatchCaps& caps, std::string& why)
{
    // The count comes from a peer and may exceed the array, so it is clamped and offers past the
    // limit are ignored.
    const int count = caps.offer_count < PSX_LOBBY_MAX_OFFERS ? caps.offer_count : PSX_LOBBY_MAX_OFFERS;
    std::map<std::string, std::string> offers;  // package id -> feature list
    for (int i = 0; i < count; i++) {
        const std::string id = field_text(caps.offers[i].id);
        const std::string version = field_text(caps.offers[i].version);
        if (id.empty())
            continue;
        // emplace keeps the feature list of the first offer that names an id.
        offers.emplace(id, field_text(caps.offers[i].features));
        if (!version.empty() && !m.select_version(id, version, &why)) {
            if (why.empty())
                why = id + " " + version + " is not installed";
            return false;
        }
    }
    // Each change may pull features in or out elsewhere; a bounded number of
    // passes settles it without letting a cycle run forever.
    bool changed = true;
    // Ends when a pass changes nothing, or after eight passes.
    for (int pass = 0; pass < 8 && changed; pass++) {
        changed = false;
        // Every package in force, selected or on by default: one the host
        // does not run must be off here too.
        for (const auto& entry : m.catalog) {
            const std::string& id = entry.first;
            const ModPackage* p = m.selected_package(id);
            if (!p)
                continue;
            const auto offer = offers.find(id);
            const bool offered = offer != offers.end();
            if (whole_package_style(*p)) {
                const bool on = m.feature_enabled(id, p->features[0].id);
                if (offered && !on) {
                    if (!m.set_enabled(id, true, &why))
                        return false;
                    changed = true;
                } else if (!offered && on && m.set_enabled(id, false, nullptr)) {
                    changed = true;
                }
                continue;
            }
            for (const ModFeature& f : p->features) {
                // An offered package with an empty feature list wants all of its features on; a
                // package not offered wants none.
                const bool wanted = offered && feat_csv_wants(offer->second.c_str(), f.id);
                if (wanted == m.feature_enabled(id, f.id))
                    continue;
                std::string refused;
                // Refusals are treated unequally: a wanted feature that cannot be switched on ends
                // the whole attempt, an unwanted one that stays on is passed over as above.
                if (m.set_feature_enabled(id, f.id, wanted, &refused))
                    changed = true;
                else if (wanted)
                    return why = refused, false;
            }
        }
    }
    // The passes above walk the local catalog and so never meet an offered package that is not
    // installed. This walk goes by the offer, finds such packages, and sets the options once the
    // features have settled.
    for (const auto& [id, features] : offers) {
        const ModPackage* p = m.selected_package(id);
        if (!p) {
            why = id + " is not installed";
            return false;
        }
        if (whole_package_style(*p)) {
            if (!m.set_enabled(id, true, &why))
                return false;
            continue;
        }
        std::string refusal;
        const bool stopped = each_entry(features.c_str(), [&](const std::string& token) {
            std::string name, options;
            feat_token_split(token, name, options);
            if (!find_feature(*p, name)) {
                refusal = id + ": unknown netplay feature " + name;
                return true;
            }
            // Enables the feature, then applies options. Passing the single token, not the whole
            // list, means that only this entry's options are read. Whichever call fails leaves its
            // reason in refusal.
            return !m.set_feature_enabled(id, name, true, &refusal) ||
                   !feat_csv_apply_options(m, id, name, token.c_str(), &refusal);
        });
        if (stopped) {
            why = refusal;
            return false;
        }
    }
    return true;
}

}  // namespace

// Picks the route for a lobby match. A profile goes first, a lobby without valid match data falls
// back to the local selection, an offer without packages means a session without mods, and
// anything else is followed package by package.
bool commit_for_netplay_offer(const std::string& disc, const PsxLobbyMatchCaps* caps, std::string* error)
{
    if (psx_mod_netplay_profile())
        return commit_netplay_profile(disc, caps, error);
    if (!caps || !caps->valid)
        return commit_for_direct_netplay(disc, error);
    if (caps->offer_count <= 0) {
        s_session_plan_fp.clear();
        return mod_runtime_clear_for_netplay(error);
    }
    const std::string offered_fp = field_text(caps->plan_fingerprint);
    // Nothing has been changed yet, so a plain failure is enough and no rollback is needed.
    if (offered_fp.empty())
        return fail(error, "Netplay mod plan is missing its fingerprint.");
    CommitRollback rollback;
    // Has to be in place before mod_runtime_commit, which checks the resolved plan against it.
    s_session_plan_fp = offered_fp;
    RuntimeMods& s = state();
    std::string why;
    if (s.initialized && !follow_offer(s.manager, *caps, why))
        return rollback.restore(error, why);
    // Installation checks the session fingerprint: a peer whose selection
    // resolves differently fails here.
    if (!mod_runtime_commit(disc, &why, false))
        return rollback.restore(error, why);
    if (!offline_manager_before_netplay())
        offline_manager_before_netplay() = std::move(rollback.manager());
    return true;
}

// Profile sessions only; without a profile this leaves the mods cleared and succeeds.
bool mod_runtime_commit_netplay(const std::string& disc, std::string* error)
{
    return commit_netplay_profile(disc, psx_lobby_match_caps(), error);
}

bool mod_runtime_commit_for_netplay(const std::string& disc, std::string* error)
{
    return commit_for_netplay_offer(disc, psx_lobby_match_caps(), error);
}

bool mod_runtime_commit_for_direct_netplay(const std::string& disc, std::string* error)
{
    return commit_for_direct_netplay(disc, error);
}

// ---- own view -------------------------------------------------------------------------

std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution& plan)
{
    // Maps "package/feature" to whether everything it contributes is confined to this player. A
    // feature with one local_view plugin and one plugin without a role ends up false and is
    // dropped.
    std::map<std::string, bool> allowed;
    for (const ModResolution::Plugin& p : plan.plugins) {
        const bool role = p.local_view || p.input || p.host_output;
        const auto [it, fresh] = allowed.emplace(p.package + "/" + p.feature, role);
        // One plugin without a role is enough to rule the feature out, in whatever order its
        // plugins appear.
        if (!fresh)
            it->second = it->second && role;
    }
    // Writes and disc overlays overrule the plugin roles, so these loops must come after the one
    // above.
    for (const ModResolution::Write& w : plan.writes)
        allowed[w.package + "/" + w.feature] = false;
    for (const ModResolution::Overlay& o : plan.overlays)
        allowed[o.package + "/" + o.feature] = false;
    for (const ModResolution::DerivedDisc& d : plan.derived_discs)
        allowed[d.package + "/*"] = false;
    std::vector<std::string> keys;
    for (const auto& [key, ok] : allowed) {
        if (!ok)
            continue;
        const std::string package = key.substr(0, key.find('/'));
        if (!allowed.count(package + "/*"))
            keys.push_back(key);
    }
    return keys;
}

// Keeps just the features that affect this player's own view. Apart from the profile route it
// reports success in every case: whatever goes wrong leaves a session without mods.
bool mod_runtime_commit_netplay_view(const std::string& disc, std::string* error)
{
    if (psx_mod_netplay_profile())
        return commit_netplay_profile(disc, psx_lobby_match_caps(), error);
    std::string ignored;
    mod_runtime_clear_for_netplay(&ignored);
    if (error)
        error->clear();
    RuntimeMods& s = state();
    if (!s.initialized)
        return true;
    // The disc is hashed again only when its path has changed. If hashing fails the hash is left
    // empty and the resolution goes on without it.
    if (fs::path(disc) != s.disc_path) {
        if (!sha256_file(disc, s.disc_sha256, &ignored))
            s.disc_sha256.clear();
        s.disc_path = disc;
    }
    // Two resolutions are needed: this one of the full selection shows what each feature
    // contributes, and the later one builds the plan with the rest switched off.
    const ModResolution full = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    const std::vector<std::string> kept =
        full.ok ? mod_runtime_netplay_view_features(full) : std::vector<std::string>{};
    if (kept.empty())
        return true;  // a vanilla session
    ModSelections view = s.manager.selections;
    for (const auto& entry : s.manager.catalog) {
        const ModPackage* p = s.manager.selected_package(entry.first);
        if (!p)
            continue;
        for (const ModFeature& f : p->features) {
            if (f.legacy || std::find(kept.begin(), kept.end(), p->id + "/" + f.id) != kept.end())
                continue;
            // The off state is written out explicitly even for a feature with no entry, since a
            // feature can be on by default without being selected.
            ModFeatureSelection& off = view[p->id].features[f.id];
            off.enabled = false;
            off.is_explicit = true;
        }
    }
    // The reduced selections are in the manager only for the one resolve between these moves. A
    // return in between would lose the player's own.
    ModSelections saved = std::move(s.manager.selections);
    s.manager.selections = std::move(view);
    ModResolution plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    s.manager.selections = std::move(saved);
    std::string why;
    if (!install_plan(std::move(plan), false, false, &why)) {
        std::fprintf(stderr, "kestravin: netplay own-view mods unavailable (%s)\n", why.c_str());
        mod_runtime_clear_for_netplay(error);
        return true;
    }
    // Set only once the plan is installed, because the two queries below take it as the sign of an
    // own-view session.
    s.netplay_view = true;
    for (const std::string& key : kept)
        std::printf("kestravin: netplay keeps %s for this player's own view only\n", key.c_str());
    return true;
}

// True when at least one plugin kept for own view has the input role; a session of another kind
// gives false.
bool mod_runtime_netplay_input_active()
{
    const RuntimeMods& s = state();
    if (!s.netplay_view || !s.plan.ok)
        return false;
    for (const ModResolution::Plugin& p : s.plan.plugins)
        if (p.input)
            return true;
    return false;
}

// A plan without plugins does not count as an active view, even if it was installed as one.
bool mod_runtime_netplay_view_active()
{
    const RuntimeMods& s = state();
    return s.netplay_view && s.plan.ok && !s.plan.plugins.empty();
}

// Ends a session in two steps: a profile's plan is cleared, then the offline manager is put back
// if one was held. Only offer and LAN commits hold one, so in other cases the selections need no
// restoring.
void mod_runtime_end_netplay()
{
    if (psx_mod_netplay_is_active())
        mod_runtime_clear_for_netplay(nullptr);
    std::optional<ModPackageManager>& held = offline_manager_before_netplay();
    if (!held)
        return;
    mod_runtime_clear_for_netplay(nullptr);
    RuntimeMods& s = state();
    s.manager = std::move(*held);
    // A moved-from optional still counts as filled. Without this reset the next netplay commit
    // would think the offline manager is already kept and would not save it.
    held.reset();
    s_session_plan_fp.clear();
    // Renews only the record of the last resolution, now from the offline selections; nothing is
    // installed here.
    s.last_plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
}

fs::path mod_runtime_root() { return state().manager.root; }

}  // namespace KestravinV4
