#include "records/json_forms.h"

#include <charconv>

#include "support/unicode.h"

namespace kelvara {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0f];
                break;
        }
    }
    out.append(text.substr(plain_from));
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 characters hold every 64-bit integer
    out.append(buffer, end);
}

// Writes the members of one object: "," between them, the key, ":", the value.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ~ObjectWriter() { out_ += '}'; }

    template <class T>
    ObjectWriter& field(std::string_view key, const T& value) {
        if (!first_) out_ += ',';
        first_ = false;
        // Keys are this program's own ASCII names; nothing in them needs escaping.
        out_ += '"';
        out_ += key;
        out_ += "\":";
        write_json(out_, value);
        return *this;
    }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    out += '"';
    if (is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, to_valid_utf8(text));
    }
    out += '"';
}

void write_json_null(std::string& out) { out += "null"; }
void write_json(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_json(std::string& out, std::int64_t value) { append_integer(out, value); }
void write_json(std::string& out, std::uint64_t value) { append_integer(out, value); }
void write_json(std::string& out, std::uint32_t value) { append_integer(out, value); }
void write_json(std::string& out, std::string_view text) { write_json_string(out, text); }

void write_json(std::string& out, PermissionState state) {
    switch (state) {
        case PermissionState::NotRequired: write_json_string(out, "not-required"); return;
        case PermissionState::AskedByTheSystem: write_json_string(out, "asked-by-the-system"); return;
        case PermissionState::Unavailable: write_json_string(out, "unavailable"); return;
    }
    write_json_string(out, "unavailable");  // not reached: every state is named above
}

void write_json(std::string& out, const ActivityBlock& b) {
    ObjectWriter(out)
        .field("id", b.id)
        .field("appName", b.app_name)
        .field("windowTitle", b.window_title)
        .field("processName", b.process_name)
        .field("startTime", b.start_time)
        .field("endTime", b.end_time)
        .field("durationSeconds", b.duration_seconds)
        .field("synced", b.synced)
        .field("excludedAt", b.excluded_at);
}

void write_json(std::string& out, const Project& p) {
    ObjectWriter(out)
        .field("id", p.id)
        .field("name", p.name)
        .field("color", p.color)
        .field("archived", p.archived)
        .field("createdAt", p.created_at);
}

void write_json(std::string& out, const FocusRule& r) {
    ObjectWriter(out).field("ruleType", r.rule_type).field("matchValue", r.match_value);
}

void write_json(std::string& out, const FocusSession& s) {
    ObjectWriter(out)
        .field("id", s.id)
        .field("startedAt", s.started_at)
        .field("endedAt", s.ended_at)
        .field("plannedMinutes", s.planned_minutes)
        .field("blocklist", s.blocklist)
        .field("outcome", s.outcome)
        .field("distractionCount", s.distraction_count)
        .field("deviceId", s.device_id)
        .field("createdAt", s.created_at)
        .field("synced", s.synced);
}

void write_json(std::string& out, const FocusDistraction& d) {
    ObjectWriter(out)
        .field("id", d.id)
        .field("sessionId", d.session_id)
        .field("appName", d.app_name)
        .field("windowTitle", d.window_title)
        .field("ruleType", d.rule_type)
        .field("matchValue", d.match_value)
        .field("noticedAt", d.noticed_at);
}

void write_json(std::string& out, const TimeEntry& e) {
    ObjectWriter(out)
        .field("id", e.id)
        .field("projectId", e.project_id)
        .field("description", e.description)
        .field("startTime", e.start_time)
        .field("endTime", e.end_time)
        .field("source", e.source)
        .field("createdAt", e.created_at)
        .field("synced", e.synced);
}

void write_json(std::string& out, const TodaySummary& s) {
    ObjectWriter(out)
        .field("date", s.date)
        .field("activeSeconds", s.active_seconds)
        .field("topApps", s.top_apps)
        .field("appCount", s.app_count)
        .field("hours", s.hours)
        .field("currentSlot", s.current_slot)
        .field("queued", s.queued);
}

void write_json(std::string& out, const TopApp& a) {
    ObjectWriter(out).field("appName", a.app_name).field("seconds", a.seconds);
}

void write_json(std::string& out, const DeepLinkAction& a) {
    ObjectWriter object(out);
    switch (a.kind) {
        case DeepLinkAction::Kind::StartFocus:
            object.field("kind", "startFocus").field("minutes", a.minutes);
            return;
        case DeepLinkAction::Kind::OpenPrivacy:
            object.field("kind", "openPrivacy");
            return;
        case DeepLinkAction::Kind::Show:
            object.field("kind", "show");
            return;
    }
    object.field("kind", "show");  // not reached: every kind is named above
}

void write_json(std::string& out, const DeviceInfo& i) {
    ObjectWriter(out)
        .field("name", i.name)
        .field("os", i.os)
        .field("timezone", i.timezone)
        .field("app_version", i.app_version)
        .field("os_version", i.os_version)
        .field("arch", i.arch);
}

void write_json(std::string& out, const FirstRunInfo& i) {
    ObjectWriter(out)
        .field("os", i.os)
        .field("permissions", i.permissions)
        .field("facts", i.facts)
        .field("databasePath", i.database_path);
}

void write_json(std::string& out, const FirstRunPermission& p) {
    ObjectWriter(out)
        .field("key", p.key)
        .field("name", p.name)
        .field("why", p.why)
        .field("state", p.state)
        .field("settingsUrl", p.settings_url);
}

void write_json(std::string& out, const FocusState& s) {
    ObjectWriter(out).field("session", s.session).field("warning", s.warning).field("watching", s.watching);
}

void write_json(std::string& out, const FocusWarning& w) {
    ObjectWriter(out)
        .field("sessionId", w.session_id)
        .field("appName", w.app_name)
        .field("windowTitle", w.window_title)
        .field("ruleType", w.rule_type)
        .field("matchValue", w.match_value)
        .field("noticedAt", w.noticed_at)
        .field("distractionCount", w.distraction_count);
}

void write_json(std::string& out, const CurrentActivity& a) {
    ObjectWriter(out)
        .field("appName", a.app_name)
        .field("windowTitle", a.window_title)
        .field("processName", a.process_name)
        .field("idle", a.idle)
        .field("idleSeconds", a.idle_seconds);
}

void write_json(std::string& out, const PrivacyStatus& s) {
    ObjectWriter(out).field("count", s.count).field("refreshedAt", s.refreshed_at);
}

void write_json(std::string& out, const PrivacyRule& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("userId", r.user_id)
        .field("ruleType", r.rule_type)
        .field("matchValue", r.match_value)
        .field("mode", r.mode)
        .field("createdAt", r.created_at);
}

std::string write_focus_rules_json(const std::vector<FocusRule>& rules) { return to_json_text(rules); }

}  // namespace kelvara
