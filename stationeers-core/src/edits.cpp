#include "edits.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "numbers.h"
#include "piece_reader.h"
#include "terrain_archive.h"
#include "text.h"
#include "world_data.h"

namespace stationeers {

namespace fs = std::filesystem;

namespace {

std::uint32_t clamp_u32(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); }

// What one text or time edit must find in the documents for it not to be lost.
struct Want {
    std::size_t edit;
    // A text edit: its slot in world.xml. A time edit: the element name, found when
    // either document held it.
    Slot slot;
};

bool found(const Want& w, const RewriteResult* world, const RewriteResult* meta) {
    if (w.slot.kind == Slot::Kind::WorldTime) {
        const bool in_world = world && world->matched.count(w.slot);
        const bool in_meta = meta && meta->matched.count(Slot::meta_time(w.slot.a));
        return in_world || in_meta;
    }
    return world && world->matched.count(w.slot);
}

Result<Unit, EditError> check_value(const Slot& slot, const std::string& value) {
    const XmlCharCheck c = check_xml_chars(value);
    if (c.ok) return Unit{};
    if (!c.bad) return Err{EditError::validation(fill("the new text of {} is not valid UTF-8", {slot.display()}))};
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(*c.bad), 16);
    std::string code(hex, r.ptr);
    for (char& ch : code) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch);
    if (code.size() < 4) code.insert(0, 4 - code.size(), '0');
    return Err{EditError::validation(
        fill("the new text of {} holds the character U+{}, which XML does not allow", {slot.display(), code}))};
}

// A restore box with its edit index, which keys its ore hashes.
using Box = std::pair<std::size_t, const Edit::RestoreOresInBox*>;

// What the edits ask of the save, in list order: a slot map for each XML document, in
// which the last edit for a slot wins, what each text or time edit must find, and the
// restore boxes.
struct EditPlan {
    SlotMap world_slots, meta_slots;
    std::vector<Want> wants;
    std::vector<Box> boxes;
};

// Matches the edits to the documents: a text edit to its slot in world.xml, a time edit
// to the root element of both documents, a box to terrain.dat.
EditPlan match_edits(const std::vector<Edit>& edits) {
    EditPlan plan;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto& e = edits[i].v;
        auto text_edit = [&](Slot slot, const std::string& value) {
            plan.wants.push_back({i, slot});
            plan.world_slots.insert_or_assign(std::move(slot), value);
        };
        if (auto* t = std::get_if<Edit::SetThingText>(&e)) {
            text_edit(Slot::thing_child(t->reference_id, t->child), t->value);
        } else if (auto* n = std::get_if<Edit::SetThingNestedText>(&e)) {
            text_edit(Slot::thing_nested(n->reference_id, n->container, n->leaf), n->value);
        } else if (auto* a = std::get_if<Edit::SetAtmosphereText>(&e)) {
            text_edit(Slot::atmosphere_child(a->reference_id, a->child), a->value);
        } else if (auto* w = std::get_if<Edit::SetWorldTime>(&e)) {
            auto set_time = [&](std::string name, std::string text) {
                plan.wants.push_back({i, Slot::world_time(name)});
                plan.world_slots.insert_or_assign(Slot::world_time(name), text);
                plan.meta_slots.insert_or_assign(Slot::meta_time(std::move(name)), std::move(text));
            };
            if (w->date_time_ticks) set_time("DateTime", decimal_text(*w->date_time_ticks));
            if (w->days_past) set_time("DaysPast", decimal_text(*w->days_past));
        } else if (auto* b = std::get_if<Edit::RestoreOresInBox>(&e)) {
            plan.boxes.emplace_back(i, b);
        }
    }
    return plan;
}

// The new text of a text edit; nothing for a time edit or a box.
const std::string* new_text(const Edit& edit) {
    if (auto* t = std::get_if<Edit::SetThingText>(&edit.v)) return &t->value;
    if (auto* n = std::get_if<Edit::SetThingNestedText>(&edit.v)) return &n->value;
    if (auto* a = std::get_if<Edit::SetAtmosphereText>(&edit.v)) return &a->value;
    return nullptr;
}

// Every new text must be one that XML can hold: the first that is not, in list order,
// fails the list, also where a later edit of the same slot would have replaced it.
Result<Unit, EditError> check_values(const std::vector<Edit>& edits, const EditPlan& plan) {
    for (const Want& w : plan.wants) {
        const std::string* text = new_text(edits[w.edit]);
        if (!text) continue;
        auto ok = check_value(w.slot, *text);
        if (!ok) return ok;
    }
    return Unit{};
}

// No restore box may hold a structure: the first that does fails the list, and later
// boxes are not looked at.
Result<Unit, EditError> check_boxes(std::string_view world_xml, const std::vector<Box>& boxes) {
    auto overlay = detail::overlay_in_pieces(world_xml, pieces::kPieceBytes);
    if (!overlay)
        return Err{EditError::validation(
            fill("reading world.xml: {}", {OverlayLoadError{std::move(overlay).error()}.message()}))};
    for (const auto& [index, box] : boxes) {
        std::size_t inside = 0;
        for (const auto& s : overlay->structures) {
            const std::int32_t x = saturating_i32(s.x);
            const std::int32_t z = saturating_i32(s.z);
            if (box->x_min <= x && x <= box->x_max && box->z_min <= z && z <= box->z_max) ++inside;
        }
        if (inside > 0)
            return Err{EditError::validation(fill("{} structure(s) inside restore box", {decimal_text(inside)}))};
    }
    return Unit{};
}

// world.xml as its rewrite takes it: read whole, or still inflating in the background.
struct WorldSource {
    std::optional<Bytes> doc;
    std::unique_ptr<GrowingMember> growing;
    // Whether world.xml is rewritten at all: some slot is in it.
    bool present() const { return doc || growing; }
};

// What is read of the snapshot before anything is rewritten: world.xml, for the restore
// boxes' check and, when a slot is in it, for its own rewrite. The document read for the
// check is the one rewritten; without a check, with `overlap`, it is inflated in the
// background while the rest goes on, and its rewrite starts on its first bytes.
Result<WorldSource, EditError> read_snapshot(SaveSnapshot& snapshot, const EditPlan& plan, bool overlap) {
    WorldSource world;
    if (!plan.boxes.empty()) {
        auto bytes = snapshot.read_member("world.xml");
        if (!bytes)
            return Err{EditError::validation(
                fill("reading world.xml: {}", {OverlayLoadError{std::move(bytes).error()}.message()}))};
        auto clear = check_boxes(*bytes, plan.boxes);
        if (!clear) return Err{std::move(clear).error()};
        if (!plan.world_slots.empty()) world.doc = std::move(bytes).value();
    }
    if (overlap && !plan.world_slots.empty() && !world.doc) world.growing = snapshot.inflate_in_background("world.xml");
    if (!plan.world_slots.empty() && !world.doc && !world.growing) {
        auto bytes = snapshot.read_member("world.xml");
        if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
        world.doc = std::move(bytes).value();
    }
    return world;
}

// The members made whole in memory before the archive is written, world_meta.xml and
// terrain.dat, in the order the archive takes them, with what they gave the summary.
// Their failures are held back: world.xml's, found only as the archive is written, is
// reported before them.
struct HeldMembers {
    ApplySummary summary;  // world_meta.xml's time_set, the restore counts
    std::vector<Replacement> replacements;
    std::optional<RewriteResult> meta;  // its bytes moved to the replacements
    std::optional<EditError> meta_error, terrain_error;
};

Result<RewriteResult, EditError> rewrite_meta(SaveSnapshot& snapshot, const SlotMap& meta_slots) {
    auto bytes = snapshot.read_member("world_meta.xml");
    if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
    return rewrite_xml(*bytes, meta_slots);
}

// terrain.dat, decoded once for every box: the boxes act on it one after another, and it
// is replaced only when they restored something.
Result<Unit, EditError> restore_terrain(SaveSnapshot& snapshot, const std::vector<Box>& boxes,
                                        const OreHashMap& ore_hashes, HeldMembers& held) {
    auto bytes = snapshot.read_member("terrain.dat");
    if (!bytes) return Err{EditError::from_archive(std::move(bytes).error())};
    auto terrain = TerrainArchive::parse(*bytes);
    if (!terrain) return Err{EditError::terrain(terrain.error().message())};
    bytes->clear();
    bytes->shrink_to_fit();
    ApplySummary& summary = held.summary;
    for (const auto& [index, box] : boxes) {
        auto it = ore_hashes.find(index);
        const RestoreCounts c = terrain->restore_in_box(box->x_min, box->x_max, box->y_min, box->y_max, box->z_min,
                                                        box->z_max, it == ore_hashes.end() ? nullptr : &it->second);
        summary.veins_touched = saturating_add(summary.veins_touched, clamp_u32(c.veins_touched));
        summary.blocks_restored = saturating_add(summary.blocks_restored, clamp_u32(c.entries_restored));
        summary.voxels_refilled = saturating_add(summary.voxels_refilled, clamp_u32(c.voxels_changed));
    }
    if (summary.blocks_restored > 0) held.replacements.emplace_back("terrain.dat", terrain->serialize());
    return Unit{};
}

// Rewrites world_meta.xml and restores terrain.dat, as far as the edits ask; terrain.dat
// is not read once world_meta.xml failed.
HeldMembers rewrite_held_members(SaveSnapshot& snapshot, const EditPlan& plan, const OreHashMap& ore_hashes) {
    HeldMembers held;
    if (!plan.meta_slots.empty()) {
        auto rewritten = rewrite_meta(snapshot, plan.meta_slots);
        if (rewritten) {
            held.meta = std::move(rewritten).value();
            held.summary.time_set = held.meta->time_set;
            held.replacements.emplace_back("world_meta.xml", std::move(held.meta->bytes));
            held.meta->bytes.clear();
        } else {
            held.meta_error = std::move(rewritten).error();
        }
    }
    if (!plan.boxes.empty() && !held.meta_error) {
        auto restored = restore_terrain(snapshot, plan.boxes, ore_hashes, held);
        if (!restored) held.terrain_error = std::move(restored).error();
    }
    return held;
}

// world.xml's rewrite, run by the archive rewrite as it writes the new archive: what the
// rewrite found, or its failure.
struct WorldRewrite {
    WorldSource& source;
    const SlotMap& slots;
    std::optional<RewriteResult> result;
    std::optional<EditError> error;

    bool run(ByteSink& out) {
        auto r = source.growing ? rewrite_xml([&](std::size_t n) {
                                      const GrowingMember::SoFar s = source.growing->wait(n);
                                      return DocumentSoFar{s.bytes, s.complete, s.failed};
                                  },
                                              slots, out)
                                : rewrite_xml(*source.doc, slots, out);
        // No longer needed: released before the rest is written.
        if (source.doc) Bytes().swap(*source.doc);
        if (source.growing) {
            // A document that fails to inflate fails as the archive's fault, whatever the
            // rewrite made of its first bytes, as when it is read whole first.
            if (!r) source.growing->wait(std::string_view::npos);
            if (!source.growing->failed()) source.growing.reset();
        }
        if (!r) {
            error = std::move(r).error();
            return false;
        }
        result = std::move(r).value();
        return true;
    }
    const RewriteResult* found() const { return result ? &*result : nullptr; }
};

// An edit that found nothing to change would be lost while the save reports success.
// A time edit wants up to two elements; it is counted once however many it missed.
std::optional<EditError> unmatched_error(const std::vector<Want>& wants, const RewriteResult* world,
                                         const RewriteResult* meta) {
    std::size_t unmatched = 0;
    const Want* first = nullptr;
    const Want* last_missed = nullptr;
    for (const auto& w : wants) {
        if (found(w, world, meta)) continue;
        if (!first) first = &w;
        if (!last_missed || last_missed->edit != w.edit) ++unmatched;
        last_missed = &w;
    }
    if (unmatched == 0) return std::nullopt;
    return EditError::validation(
        fill("{} edit(s) matched nothing in the save (first: {})", {decimal_text(unmatched), first->slot.display()}));
}

// The first failure after world.xml's, in the order the steps run.
std::optional<EditError> later_error(const EditPlan& plan, const RewriteResult* world, const HeldMembers& held) {
    if (held.meta_error) return held.meta_error;
    if (auto e = unmatched_error(plan.wants, world, held.meta ? &*held.meta : nullptr)) return e;
    return held.terrain_error;
}

// What an archive rewrite that went through leaves for the summary: the backup, unless
// there was nothing to replace, and what world.xml's rewrite found, when it ran.
struct Replaced {
    std::optional<fs::path> backup;
    std::optional<RewriteResult> world;
};

// One archive rewrite behind the backup, world.xml left as it is: the held members
// replace theirs, when there are any.
Result<Replaced, EditError> replace_archive_keeping_world(SaveSnapshot& snapshot, const EditPlan& plan,
                                                          const HeldMembers& held, const Clock& clock,
                                                          const Warn& warn) {
    if (auto e = later_error(plan, nullptr, held)) return Err{std::move(*e)};
    if (held.replacements.empty()) return Replaced{};
    auto backup = replace_members(snapshot, held.replacements, clock, warn);
    if (!backup) return Err{EditError::from_archive(std::move(backup).error())};
    return Replaced{std::move(backup).value(), std::nullopt};
}

// One archive rewrite behind the backup in which world.xml is rewritten while the new
// archive is written, so that the pass over a large world and its compression overlap.
// An edit that matched nothing keeps the new archive from replacing the save.
Result<Replaced, EditError> replace_archive_rewriting_world(SaveSnapshot& snapshot, const EditPlan& plan,
                                                            WorldSource& source, const HeldMembers& held,
                                                            const Clock& clock, const Warn& warn) {
    WorldRewrite world{source, plan.world_slots, std::nullopt, std::nullopt};
    if (held.meta_error || held.terrain_error) {
        // Failing anyway: only which failure comes first is left to find out.
        struct Discard : ByteSink {
            void append(std::string_view) override {}
        } discard;
        if (!world.run(discard)) return Err{std::move(*world.error)};
        return Err{std::move(*later_error(plan, world.found(), held))};
    }
    std::optional<EditError> refused;
    auto backup = replace_members_produced(
        snapshot, ProducedMember{"world.xml", [&](ByteSink& out) { return world.run(out); }}, held.replacements,
        [&] {
            refused = unmatched_error(plan.wants, world.found(), held.meta ? &*held.meta : nullptr);
            return !refused;
        },
        clock, warn);
    if (world.error) return Err{std::move(*world.error)};
    if (refused) return Err{std::move(*refused)};
    if (!backup) return Err{EditError::from_archive(std::move(backup).error())};
    return Replaced{std::move(backup).value(), std::move(world.result)};
}

// Replaces the changed members in one archive rewrite, or fails with the first failure
// in the order the steps ran; world.xml's own rewrite runs inside it, when a slot is in it.
Result<Replaced, EditError> replace_archive(SaveSnapshot& snapshot, const EditPlan& plan, WorldSource& world,
                                            const HeldMembers& held, const Clock& clock, const Warn& warn) {
    if (!world.present()) return replace_archive_keeping_world(snapshot, plan, held, clock, warn);
    return replace_archive_rewriting_world(snapshot, plan, world, held, clock, warn);
}

// What one apply changed: world.xml's counts, when it was rewritten, beside what the held
// members gave, and the backup's path as text (empty when nothing was replaced).
ApplySummary summarise(ApplySummary summary, const Replaced& replaced) {
    if (replaced.world) {
        summary.things_modified = replaced.world->things_touched;
        summary.atmospheres_modified = replaced.world->atmospheres_touched;
        summary.time_set = summary.time_set || replaced.world->time_set;
    }
    if (replaced.backup) summary.backup_path = path_display(*replaced.backup);
    return summary;
}

// `overlap`: world.xml is inflated in the background while the rest goes on, when it can
// be. Where that inflating fails, the whole apply runs again without it, so that the
// failure (or a member larger than declared, read after all) comes out as a plain reading
// finds it.
Result<ApplySummary, EditError> apply_edits(const fs::path& save, const std::vector<Edit>& edits,
                                            const OreHashMap& ore_hashes, const Clock& clock, const Warn& warn,
                                            bool overlap) {
    if (edits.empty()) return ApplySummary{};
    const EditPlan plan = match_edits(edits);
    if (auto ok = check_values(edits, plan); !ok) return Err{std::move(ok).error()};

    // Every member is read from one opening of the save, the one the archive rewrite then
    // backs up and keeps members from: a save the game writes meanwhile cannot mix in.
    SaveSnapshot snapshot(save);
    auto world = read_snapshot(snapshot, plan, overlap);
    if (!world) return Err{std::move(world).error()};
    HeldMembers held = rewrite_held_members(snapshot, plan, ore_hashes);
    auto replaced = replace_archive(snapshot, plan, *world, held, clock, warn);
    if (world->growing && world->growing->failed()) {
        // What inflated is dropped first: the plain reading holds the member again. The
        // save is let go, as the plain reading opens and locks it anew.
        world->growing.reset();
        snapshot.release();
        return apply_edits(save, edits, ore_hashes, clock, warn, false);
    }
    if (!replaced) return Err{std::move(replaced).error()};
    return summarise(std::move(held.summary), *replaced);
}

}  // namespace

Result<ApplySummary, EditError> apply_edits_with_ore_hashes(const fs::path& save, const std::vector<Edit>& edits,
                                                            const OreHashMap& ore_hashes, const Clock& clock,
                                                            const Warn& warn) {
    return apply_edits(save, edits, ore_hashes, clock, warn, true);
}

}  // namespace stationeers
