// The edit requests the page sends: one JSON object per pending change, tagged by
// "kind", decoded into an `Edit` before anything touches the save. Decoding works on the
// parsed tree, not on the text, so a repeated key is already settled (the last one wins)
// and members come in ascending key order, which fixes which of several faults is
// reported. The messages are worded the way the back end's own argument decoder words
// its own, since the user sees both behind the same prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace stationeers {

// Why a request did not decode. `kind` lets a caller tell the faults apart without
// reading the text; the text is what the user is shown.
struct EditDecodeError {
    enum class Kind { InvalidType, InvalidValue, MissingField, UnknownVariant, InvalidLength };
    Kind kind;
    std::string text;  // the whole message, e.g. "missing field `value`"
    std::string message() const { return text; }
};

// One change to a save. The variants' order is the one the unknown-variant message lists
// them in; each owns its texts, so a list outlives the JSON it came from.
struct Edit {
    struct SetThingText {
        std::string reference_id, child, value;
    };
    struct SetThingNestedText {
        std::string reference_id, container, leaf, value;
    };
    struct SetAtmosphereText {
        std::string reference_id, child, value;
    };
    struct SetWorldTime {
        std::optional<std::int64_t> date_time_ticks;
        std::optional<std::int32_t> days_past;
    };
    struct RestoreOresInBox {
        std::int32_t x_min = 0, x_max = 0, y_min = 0, y_max = 0, z_min = 0, z_max = 0;
        // Absent: every ore; present (even empty): only the named ore types.
        std::optional<std::vector<std::string>> allowed_ores;
    };

    std::variant<SetThingText, SetThingNestedText, SetAtmosphereText, SetWorldTime, RestoreOresInBox> v;

    // One element of the page's edit list: an object tagged by "kind", or the array form
    // [kind, field...] in declaration order.
    static Result<Edit, EditDecodeError> deserialize(const nlohmann::json& value);
};

// How a decoding message names the JSON value it found: null, boolean `true`,
// integer `5`, floating point `1.5`, string "a", sequence, map. Public because the back
// end's argument decoder names values the same way.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace stationeers
