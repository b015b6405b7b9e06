#pragma once
// The records that cross subsystem boundaries: stored rows as the callers see
// them, the status records sent to the page, and the page's own records.
// Field order is declaration order; the JSON writers and readers follow it.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kelvara {

// ---- stored records (src/db) ----

struct ActivityBlock {
    std::string id;
    std::string app_name;
    std::string window_title;  // plain: decrypted on reading
    std::optional<std::string> process_name;
    std::string start_time;
    std::string end_time;
    std::int64_t duration_seconds = 0;
    bool synced = false;
    std::optional<std::string> excluded_at;
    bool operator==(const ActivityBlock&) const = default;
};

struct PrivacyRule {
    std::string id;
    std::optional<std::string> user_id;
    std::string rule_type;  // "app" or "domain"
    std::string match_value;
    std::string mode;  // "never_record" or "never_sync"
    std::optional<std::string> created_at;
    bool operator==(const PrivacyRule&) const = default;
};

struct PrivacyStatus {
    std::int64_t count = 0;
    std::optional<std::string> refreshed_at;
    bool operator==(const PrivacyStatus&) const = default;
};

// The in-memory privacy rules: loaded at set-up, replaced whole by the refresh,
// read by the tracker and the focus monitor.
struct PrivacyRuleCache {
    mutable std::shared_mutex mutex;
    std::vector<PrivacyRule> rules;
};

struct TimeEntry {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> description;
    std::string start_time;
    std::optional<std::string> end_time;
    std::string source;
    std::string created_at;
    bool synced = false;
    bool operator==(const TimeEntry&) const = default;
};

struct Project {
    std::string id;
    std::string name;
    std::optional<std::string> color;
    bool archived = false;
    std::optional<std::string> created_at;
    bool operator==(const Project&) const = default;
};

// One blocklist entry; same shape as a privacy rule's type and value.
struct FocusRule {
    std::string rule_type;
    std::string match_value;
    bool operator==(const FocusRule&) const = default;
};

struct FocusSession {
    std::string id;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::int64_t> planned_minutes;
    std::vector<FocusRule> blocklist;
    std::optional<std::string> outcome;
    std::int64_t distraction_count = 0;
    std::optional<std::string> device_id;
    std::string created_at;
    bool synced = false;
    bool operator==(const FocusSession&) const = default;
};

struct FocusDistraction {
    std::string id;
    std::string session_id;
    std::string app_name;
    std::string window_title;
    std::string rule_type;
    std::string match_value;
    std::string noticed_at;
    bool operator==(const FocusDistraction&) const = default;
};

// ---- the workers' samples (src/tracker) ----

struct CurrentActivity {
    std::string app_name;
    std::string window_title;
    std::optional<std::string> process_name;
    bool idle = false;
    std::uint64_t idle_seconds = 0;
    bool operator==(const CurrentActivity&) const = default;
};

struct FocusWarning {
    std::string session_id;
    std::string app_name;
    std::string window_title;
    std::string rule_type;
    std::string match_value;
    std::string noticed_at;
    std::int64_t distraction_count = 0;
    bool operator==(const FocusWarning&) const = default;
};

struct FocusState {
    std::optional<FocusSession> session;
    std::optional<FocusWarning> warning;
    bool watching = false;
    bool operator==(const FocusState&) const = default;
};

// ---- the shell's status records (src/lib) ----

struct TopApp {
    std::string app_name;
    std::int64_t seconds = 0;
    bool operator==(const TopApp&) const = default;
};

struct TodaySummary {
    std::string date;
    std::int64_t active_seconds = 0;
    std::vector<TopApp> top_apps;
    std::uint64_t app_count = 0;
    std::vector<std::int64_t> hours;  // 24 slots
    std::uint64_t current_slot = 0;
    std::int64_t queued = 0;
    bool operator==(const TodaySummary&) const = default;
};

struct DeviceInfo {
    std::string name;
    std::string os;
    std::optional<std::string> timezone;
    std::string app_version;
    std::string os_version;
    std::string arch;
    bool operator==(const DeviceInfo&) const = default;
};

enum class PermissionState { NotRequired, AskedByTheSystem, Unavailable };

// What the credential store can do now: hand out and take secrets (Usable);
// it is there but did not answer this time, locked or failing (Locked); there
// is none on this computer's session at all (Absent). Only Absent lets the page
// keep its sign-in anywhere else.
enum class SecretStoreState { Usable, Locked, Absent };

struct FirstRunPermission {
    std::string key;
    std::string name;
    std::string why;
    PermissionState state = PermissionState::NotRequired;
    std::optional<std::string> settings_url;
    bool operator==(const FirstRunPermission&) const = default;
};

struct FirstRunInfo {
    std::string os;
    std::vector<FirstRunPermission> permissions;
    std::vector<std::string> facts;
    std::string database_path;
    bool operator==(const FirstRunInfo&) const = default;
};

// The page's own state as the tray needs it; every value optional.
struct TraySnapshot {
    std::optional<std::int64_t> pulse;
    std::optional<std::string> pulse_fetched_at;
    std::optional<std::int64_t> focus_planned_minutes;
    std::optional<std::string> last_sync;
    bool signed_in = false;
    bool registered = false;
    bool operator==(const TraySnapshot&) const = default;
};

struct DeepLinkAction {
    enum class Kind { StartFocus, OpenPrivacy, Show };
    Kind kind = Kind::Show;
    std::uint32_t minutes = 0;  // StartFocus only
    bool operator==(const DeepLinkAction&) const = default;
};

}  // namespace kelvara
