// Resolution of the selections into a mod plan, first and second phases:
// which package versions take part, the checks of each against the others
// and against its option values, the dependency order, and what every
// package contributes (guarded writes from its patches or its built-in
// resolver, derived discs, disc overlays re-read from disk, plugins and
// bound resources with their donor media). Every problem is collected as
// an error text and the plan is refused whole afterwards (mod_plan.cpp), so
// that one resolution shows the player everything that is wrong.
#include <algorithm>

#include "mods/mod_package_manager.h"
#include "mods/mod_plan.h"
#include "mods/mod_plugin_registry.h"

namespace KestravinV4 {

namespace {

using ActiveSet = std::map<std::string, const ModPackage*>;

const std::string k_builtin_prefix = "builtin:";

// Hands out a reference either way: the static empty selection outlives the call, so a package
// without stored choices can be treated like the others.
const ModSelection& selection_in(const ModSelections& selections, const std::string& id)
{
    static const ModSelection none{};
    const auto it = selections.find(id);
    return it == selections.end() ? none : it->second;
}

bool feature_exists_and_on(const ModPackage& p, const ModSelection& s, const std::string& feature_id)
{
    return find_feature(p, feature_id) && feature_on(p, s, feature_id);
}

// ---- active packages and their checks -------------------------------------------------

bool targets_game(const ModPackage& p, const std::string& game_id, const std::string& exe_sha256,
                  const std::string& disc_sha256)
{
    // A single target has to match in all three points, where an empty hash accepts every image.
    // Two targets that each match only in part do not add up.
    for (const ModTarget& t : p.targets) {
        if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
            (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256))
            return true;
    }
    return false;
}

// Keeps at most one version per package id, the one find_selected() returns, when at least one
// feature is on and the game matches. The set holds pointers, not copies, so the packages must
// outlive it.
ActiveSet activate(const ModCatalog& catalog, const ModSelections& selections, const std::string& game_id,
                   const std::string& exe_sha256, const std::string& disc_sha256, std::vector<std::string>& errors)
{
    ActiveSet active;
    for (const auto& listed : catalog) {
        const std::string& id = listed.first;
        const ModSelection& s = selection_in(selections, id);
        const ModPackage* p = find_selected(catalog, id, s);
        if (!p) {
            // Without a stored selection the package is passed over silently; an error is due only
            // when the player's choice cannot be met.
            if (selections.count(id))
                errors.push_back("selected package/version is not installed: " + id);
            continue;
        }
        const bool on = std::any_of(p->features.begin(), p->features.end(),
                                    [&](const ModFeature& f) { return feature_on(*p, s, f.id); });
        if (!on)
            continue;
        if (targets_game(*p, game_id, exe_sha256, disc_sha256))
            active.emplace(id, p);
        else
            errors.push_back("package does not target this game/image: " + id);
    }
    return active;
}

// Adds errors and goes on, so one package can report a missing dependency, a conflict and a bad
// value together. The active packages all go through here before resolve() decides whether to
// continue.
void check_package(const ModPackage& p, const ModSelections& selections, const ActiveSet& active,
                   std::vector<std::string>& errors)
{
    const ModSelection& s = selection_in(selections, p.id);
    for (const ModRequirement& d : p.dependencies) {
        // Searched in the active set, so a package that is installed but switched off, or meant
        // for another game, counts as missing.
        const auto it = active.find(d.id);
        if (it == active.end())
            errors.push_back(p.id + " requires enabled package " + d.id);
        else if (!version_satisfies(it->second->version, d.version))
            errors.push_back(p.id + " requires " + d.id + " " + d.version);
    }
    for (const std::string& c : p.conflicts) {
        if (active.count(c))
            errors.push_back(p.id + " conflicts with " + c);
    }
    std::string failing_feature, message;
    if (!package_constraints_satisfied(p, s, &failing_feature, &message))
        errors.push_back(p.id + "/" + failing_feature + ": " + message);
    // Stored values only: an option left at its default needs no check.
    if (selections.count(p.id)) {
        for (const ModOption& o : p.options) {
            const ModFeature* f = find_feature(p, o.feature);
            // Values of a switched-off feature are not checked, so a stale one does not block the
            // plan.
            if (!f || !feature_on(p, s, o.feature))
                continue;
            const std::map<std::string, std::string>* values = nullptr;
            // A legacy feature keeps its values on the package's selection itself, other features
            // in their own feature selection.
            if (f->legacy)
                values = &s.values;
            else if (const ModFeatureSelection* fs = find_feature_selection(p, s, o.feature))
                values = &fs->values;
            if (!values)
                continue;
            const auto v = values->find(o.id);
            if (v != values->end() && !valid_option_value(o, v->second))
                errors.push_back(p.id + "/" + o.feature + ": invalid value for " + o.id);
        }
    }
    // compare() takes at most the prefix length from resolver, so a shorter text is simply
    // unequal. "builtin:abc" leaves the id "abc".
    if (p.resolver.compare(0, k_builtin_prefix.size(), k_builtin_prefix) == 0) {
        const std::string resolver_id = p.resolver.substr(k_builtin_prefix.size());
        if (!builtin_resolvers().count(resolver_id))
            errors.push_back(p.id + ": built-in resolver is unavailable: " + resolver_id);
    }
}

enum class Visit { unvisited, visiting, done };

// Depth-first walk that appends a package after its dependencies: if a requires b and c, the order
// is b, c, a. With a and b requiring each other, the walk from a meets a again under b while it is
// still marked visiting, records the cycle and returns, so the walk ends.
void visit(const std::string& id, const ActiveSet& active, std::map<std::string, Visit>& state,
           ModResolution& plan)
{
    Visit& v = state[id];
    if (v == Visit::done)
        return;
    if (v == Visit::visiting) {
        plan.errors.push_back("dependency cycle includes " + id);
        return;
    }
    v = Visit::visiting;
    const ModPackage* p = active.at(id);
    std::vector<std::string> deps;
    for (const ModRequirement& d : p->dependencies) {
        // A missing dependency was already reported by check_package(); skipping it here keeps
        // active.at() above from throwing.
        if (active.count(d.id))
            deps.push_back(d.id);
    }
    // Sorted so that the order depends on the ids and not on the order of the package's dependency
    // list.
    std::sort(deps.begin(), deps.end());
    for (const std::string& d : deps)
        visit(d, active, state, plan);
    v = Visit::done;  // map nodes stay put while the walk inserts
    plan.packages.push_back(p);
}

// ---- value encodings ------------------------------------------------------------------

// The bytes of value + addend in the encoding; false when the sum leaves the
// signed 64-bit range or the encoding's range.
bool encode_value(ModValueEncoding encoding, int64_t value, int64_t addend, std::vector<uint8_t>& out)
{
    int64_t n = 0;
    // The sum is checked before any narrowing: 250 + 10 is 260, refused for u8 and written as 04
    // 01 for u16le. A negative sum is refused whatever the encoding.
    if (__builtin_add_overflow(value, addend, &n) || n < 0)
        return false;
    const uint64_t u = uint64_t(n);
    auto le = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    out.clear();
    switch (encoding) {
    case ModValueEncoding::u8:
        if (u > 0xFF)
            return false;
        le(u, 1);
        return true;
    case ModValueEncoding::u16le:
        if (u > 0xFFFF)
            return false;
        le(u, 2);
        return true;
    case ModValueEncoding::u32le:
        if (u > 0xFFFFFFFFu)
            return false;
        le(u, 4);
        return true;
    // ORI zero-extends its immediate, so the upper half needs no carry correction: 0x80123456
    // becomes 12 80 for LUI and 56 34 for ORI.
    case ModValueEncoding::mips_lui_ori_u32:
        if (u > 0xFFFFFFFFu)
            return false;
        le(u >> 16, 2);  // the LUI immediate
        le(u & 0xFFFF, 2);  // the ORI immediate
        return true;
    }
    return false;
}

bool integer_predicate(ModIntegerPredicateOp op, int64_t a, int64_t b)
{
    switch (op) {
    case ModIntegerPredicateOp::eq: return a == b;
    case ModIntegerPredicateOp::ne: return a != b;
    case ModIntegerPredicateOp::lt: return a < b;
    case ModIntegerPredicateOp::le: return a <= b;
    case ModIntegerPredicateOp::gt: return a > b;
    case ModIntegerPredicateOp::ge: return a >= b;
    }
    return false;
}

// The stable sort keeps entries of equal order in the order of the package's list, which makes the
// plan repeatable.
template <class T>
std::vector<const T*> sorted_by_order(std::vector<const T*> entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const T* a, const T* b) { return a->order < b->order; });
    return entries;
}

// ---- contributions --------------------------------------------------------------------

bool patch_selected(const ModPackage& p, const ModSelection& s, const ModPatch& patch)
{
    if (!feature_exists_and_on(p, s, patch.feature) || !conditions_match(p, s, patch.feature, patch.conditions))
        return false;
    if (!patch.has_when_integer)
        return true;
    int64_t value = 0;
    // Text that is not a canonical integer leaves the patch out without an error.
    if (!parse_canonical_int64(effective_option_value(p, s, patch.feature, patch.when_integer_option), value))
        return false;
    return integer_predicate(patch.when_integer_op, value, patch.when_integer_value);
}

// A replace_from patch: the option's value encoded into a copy of the guard.
// Returns false with no write when the patch yields none.
bool encoded_write(const ModPackage& p, const ModSelection& s, const ModPatch& patch, ModResolution::Write& w,
                   std::vector<std::string>& errors)
{
    const std::string text = effective_option_value(p, s, patch.feature, patch.replace_from);
    // Compares the text, not the number, and runs before encoding, so a default that could not be
    // encoded raises no error here.
    if (patch.omit_when_default) {
        const ModOption* option = find_option(p, patch.feature, patch.replace_from);
        if (option && text == option->default_value)
            return false;
    }
    int64_t value = 0;
    std::vector<uint8_t> bytes;
    bool encoded = parse_canonical_int64(text, value) && encode_value(patch.encoding, value, patch.addend, bytes);
    // Starts from the guard so that bytes around the value keep their expected content.
    w.replacement = w.guard;
    if (encoded) {
        if (patch.encoding == ModValueEncoding::mips_lui_ori_u32) {
            // Two instruction words: the LUI immediate lies in bytes 0 and 1, the ORI immediate in
            // bytes 4 and 5, so 6 bytes are the least. Guard 00 00 01 3C 00 00 21 34 with
            // 0x80123456 becomes 12 80 01 3C 56 34 21 34.
            encoded = w.replacement.size() >= 6;
            if (encoded) {
                std::copy(bytes.begin(), bytes.begin() + 2, w.replacement.begin());
                std::copy(bytes.begin() + 2, bytes.end(), w.replacement.begin() + 4);
            }
        } else {
            // The sign is tested before the cast, which would turn a negative offset into a huge
            // one. With a 4-byte guard, a u16le at offset 3 needs 5 bytes and is refused.
            encoded = patch.value_offset >= 0 && uint64_t(patch.value_offset) + bytes.size() <= w.replacement.size();
            if (encoded)
                std::copy(bytes.begin(), bytes.end(), w.replacement.begin() + patch.value_offset);
        }
    }
    if (!encoded) {
        errors.push_back(p.id + "/" + patch.feature + ": could not encode replace_from option " + patch.replace_from);
        return false;
    }
    // A replacement equal to the guard is dropped, except with omit_when_default: there a
    // non-default choice stays in the plan even when it changes no byte.
    return patch.omit_when_default || w.replacement != w.guard;
}

// A sparse patch: only the spans that change a guard byte become fields.
bool sparse_write(const ModPackage& p, const ModSelection& s, const ModPatch& patch, ModResolution::Write& w,
                  std::vector<std::string>& errors)
{
    auto add_span = [&](uint64_t offset, const std::vector<uint8_t>& bytes) {
        const bool inside = offset <= w.guard.size() && bytes.size() <= w.guard.size() - offset;
        if (inside && std::equal(bytes.begin(), bytes.end(), w.guard.begin() + offset))
            return;
        w.fields.push_back({offset, bytes});
    };
    for (const ModPatchField& field : patch.fields) {
        const uint64_t offset = uint64_t(field.offset);
        if (!field.replace.empty()) {
            add_span(offset, field.replace);
            continue;
        }
        int64_t value = 0;
        std::vector<uint8_t> bytes;
        if (!parse_canonical_int64(effective_option_value(p, s, patch.feature, field.option), value) ||
            !encode_value(field.encoding, value, field.addend, bytes)) {
            errors.push_back(p.id + "/" + patch.feature + ": could not encode sparse field option " + field.option);
            return false;
        }
        // The two halves become separate spans, since the opcode halves must not be written. At
        // offset 8 they cover bytes 8-9 and 12-13, and a half that equals the guard is dropped.
        if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
            add_span(offset, {bytes[0], bytes[1]});
            add_span(offset + 4, {bytes[2], bytes[3]});
        } else {
            add_span(offset, bytes);
        }
    }
    // Every span matched the guard, so there is nothing to write and no error.
    if (w.fields.empty())
        return false;
    std::stable_sort(w.fields.begin(), w.fields.end(),
                     [](const ModResolution::Write::Field& a, const ModResolution::Write::Field& b) {
                         return a.offset < b.offset;
                     });
    return true;
}

void contribute_patches(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    std::vector<const ModPatch*> selected;
    for (const ModPatch& patch : p.patches) {
        if (patch_selected(p, s, patch))
            selected.push_back(&patch);
    }
    for (const ModPatch* patch : sorted_by_order(std::move(selected))) {
        ModResolution::Write w;
        w.target = patch->target;
        w.address = uint64_t(patch->offset);
        w.guard = patch->expected;
        w.package = p.id;
        w.feature = patch->feature;
        bool keep = true;
        // Sparse fields go before replace_from, and replace_from before plain bytes. A plain
        // replacement is kept even when it equals the guard.
        if (!patch->fields.empty())
            keep = sparse_write(p, s, *patch, w, plan.errors);
        else if (!patch->replace_from.empty())
            keep = encoded_write(p, s, *patch, w, plan.errors);
        else
            w.replacement = patch->replace;
        // keep is false both for a patch with nothing to change and for one that failed; only the
        // latter has left an error.
        if (keep)
            plan.writes.push_back(std::move(w));
    }
}

void contribute_builtin(const ModPackage& p, const ModSelection& s, const ActiveSet& active,
                        const ModSelections& selections, ModResolution& plan)
{
    const auto& table = builtin_resolvers();
    const auto it = p.resolver.size() >= k_builtin_prefix.size()
                        ? table.find(p.resolver.substr(k_builtin_prefix.size()))
                        : table.end();
    bool ok = false;
    if (it != table.end()) {
        const ModBuiltinResolverContext context{&active, &selections};
        try {
            // The resolver appends straight to the plan's lists, so what it wrote before a failure
            // stays there.
            ok = it->second(p, s, context, plan.writes, plan.errors);
        } catch (const std::exception&) {
            ok = false;  // resolution never throws; a throwing resolver has failed
        }
    }
    // The general message is added only while the plan has no error at all, so it does not follow
    // a resolver's own explanation.
    if (!ok && plan.errors.empty())
        plan.errors.push_back(p.id + ": built-in resolver failed");
}

bool when_feature_state(const ModOverlay& o, const ActiveSet& active, const ModSelections& selections)
{
    // A package that is not active counts as having the feature off, so an overlay with
    // when_feature_enabled false passes this test when that package is absent.
    const auto it = active.find(o.when_feature_package);
    return it != active.end() &&
           feature_exists_and_on(*it->second, selection_in(selections, o.when_feature_package), o.when_feature_id);
}

void contribute_overlays(const ModPackage& p, const ModSelection& s, const ActiveSet& active,
                         const ModSelections& selections, ModResolution& plan)
{
    std::vector<const ModOverlay*> selected;
    for (const ModOverlay& o : p.overlays) {
        if (!feature_exists_and_on(p, s, o.feature) || !conditions_match(p, s, o.feature, o.conditions))
            continue;
        if (o.has_when_feature && when_feature_state(o, active, selections) != o.when_feature_enabled)
            continue;
        selected.push_back(&o);
    }
    // Read again every time: a payload edited since the scan must not slip in.
    for (const ModOverlay* o : sorted_by_order(std::move(selected))) {
        ModResolution::Overlay entry;
        std::string error;
        if (!read_file(o->file, entry.payload, &error)) {
            plan.errors.push_back(p.id + "/" + o->feature + ": " + error);
            continue;
        }
        entry.sha256 = fingerprint_text(std::string(entry.payload.begin(), entry.payload.end()));
        // Both size and hash must match the values recorded for the overlay. On a mismatch the
        // loop goes on to the next one, so each changed payload is reported.
        if (entry.payload.size() != o->size || entry.sha256 != o->sha256) {
            plan.errors.push_back(p.id + "/" + o->feature + ": overlay payload changed after installation");
            continue;
        }
        entry.target = o->target;
        entry.offset = uint64_t(o->offset);
        entry.expected_sha256 = o->expected_sha256;
        entry.package = p.id;
        entry.feature = o->feature;
        plan.overlays.push_back(std::move(entry));
    }
}

void contribute_plugins(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    std::vector<const ModPlugin*> selected;
    for (const ModPlugin& plugin : p.plugins) {
        if (feature_exists_and_on(p, s, plugin.feature) && conditions_match(p, s, plugin.feature, plugin.conditions))
            selected.push_back(&plugin);
    }
    for (const ModPlugin* plugin : sorted_by_order(std::move(selected))) {
        // An id with only an empty entry, left by a refused registration, is unavailable too.
        if (mod_plugin_registered(plugin->id))
            plan.plugins.push_back(
                {plugin->id, p.id, plugin->feature, plugin->local_view, plugin->input, plugin->host_output});
        else
            plan.errors.push_back(p.id + "/" + plugin->feature + ": trusted plugin is unavailable: " + plugin->id);
    }
}

void contribute_resources(const ModPackage& p, const ModSelection& s, bool skip_prepared, ModResolution& plan)
{
    // A preparer's outputs may have no paths until prepare_resources() has bound them, so required
    // ones would be reported as missing here. The whole package is skipped, including resources
    // its preparer does not deliver.
    if (skip_prepared && !p.prepare.empty())
        return;
    for (const ModResource& r : p.resources) {
        // Input-only resources feed the preparer through prepare_resources() and do not enter the
        // plan.
        if (r.input_only || !feature_exists_and_on(p, s, r.feature))
            continue;
        const std::filesystem::path path = effective_resource_path(p, s, r.feature, r.id);
        if (path.empty()) {
            if (r.required)
                plan.errors.push_back(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
            continue;
        }
        ModResolution::Resource entry{p.id, r.feature, r.id, path, r.format, r.sha256, nullptr, r.size};
        // With a hash the file is read and proved now and its data travels with the plan; without
        // one only the path is passed on, and data stays null.
        if (!r.sha256.empty()) {
            std::string error;
            if (!load_mod_media(path, r.format, r.size, r.sha256, entry.data, &error)) {
                plan.errors.push_back(p.id + "/" + r.feature + ": " + r.id + ": " + error);
                continue;
            }
        }
        plan.resources.push_back(std::move(entry));
    }
}

void contribute(const ModPackage& p, const ActiveSet& active, const ModSelections& selections,
                bool skip_prepared, ModResolution& plan)
{
    const ModSelection& s = selection_in(selections, p.id);
    if (p.resolver == "declarative") {
        const bool legacy = !p.features.empty() && p.features.front().legacy;
        if (legacy && s.enabled) {
            for (const ModDerivedDisc& d : p.derived_discs) {
                if (conditions_match(p, s, "legacy", d.conditions))
                    plan.derived_discs.push_back(
                        {d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, p.id});
            }
        }
        contribute_patches(p, s, plan);
    } else {
        // Any resolver text other than "declarative" takes this way; the package's patches and
        // derived discs are not used then.
        contribute_builtin(p, s, active, selections, plan);
    }
    contribute_overlays(p, s, active, selections, plan);
    contribute_plugins(p, s, plan);
    contribute_resources(p, s, skip_prepared, plan);
}

}  // namespace

// Runs in two phases: the active packages are all checked and ordered first, and only a set
// without errors goes on to contribute writes, overlays and resources. Errors of the second phase
// do not stop the loop, so merge_plan() is also reached with them.
ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256, bool skip_prepared_resources) const
{
    ModResolution plan;
    const ModSelections effective = effective_selections(&plan.implicit_features, &plan.diagnostics, &plan.errors);
    const ActiveSet active = activate(catalog, effective, game_id, exe_sha256, disc_sha256, plan.errors);
    for (const auto& [id, package] : active)
        check_package(*package, effective, active, plan.errors);
    std::map<std::string, Visit> state;
    for (const auto& [id, package] : active)
        visit(id, active, state, plan);
    if (!plan.errors.empty()) {
        // The walk has filled the list even where a cycle or a missing dependency was found, so it
        // is emptied before the plan goes back with its errors.
        plan.packages.clear();
        return plan;
    }
    // plan.packages is in dependency order, so a package's writes are appended after those of the
    // packages it requires.
    for (const ModPackage* package : plan.packages)
        contribute(*package, active, effective, skip_prepared_resources, plan);
    merge_plan(plan, disc_sha256, effective);
    return plan;
}

std::string ModPackageManager::feature_option_value(const ModResolution& resolution, const std::string& package_id,
                                                    const std::string& feature_id,
                                                    const std::string& option_id) const
{
    const ModPackage* package = selected_package(package_id);
    // The stored choices come from the resolution, the package itself from the manager's current
    // selection; an id without a selected package gives an empty text.
    return package ? effective_option_value(*package, selection_in(resolution.selections, package_id), feature_id,
                                            option_id)
                   : std::string();
}

}  // namespace KestravinV4
