#pragma once
// The page's tray snapshot is only ever read, never sent back; tests show it in
// the object form the page writes, so that a whole snapshot compares as one text.
#include <string>

#include "records/json_forms.h"

namespace kelvara::testing {

inline std::string snapshot_text(const TraySnapshot& s) {
    std::string out = R"({"pulse":)";
    write_json(out, s.pulse);
    out += R"(,"pulseFetchedAt":)";
    write_json(out, s.pulse_fetched_at);
    out += R"(,"focusPlannedMinutes":)";
    write_json(out, s.focus_planned_minutes);
    out += R"(,"lastSync":)";
    write_json(out, s.last_sync);
    out += R"(,"signedIn":)";
    write_json(out, s.signed_in);
    out += R"(,"registered":)";
    write_json(out, s.registered);
    out += '}';
    return out;
}

inline std::string snapshot_text(const std::optional<TraySnapshot>& s) { return s ? snapshot_text(*s) : "null"; }

}  // namespace kelvara::testing
