#include "commands/dispatcher.h"

#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "commands/args.h"
#include "commands/bodies_activity.h"
#include "commands/bodies_focus.h"
#include "commands/bodies_privacy.h"
#include "commands/bodies_status.h"
#include "commands/bodies_timer.h"
#include "commands/json_forms.h"
#include "lib/app_state.h"
#include "lib/device_info.h"
#include "lib/shell_commands.h"
#include "tracker/tracker.h"

namespace kelvara {

namespace {

// ---------------------------------------------------------------------------
// Taking values and replying.

CommandArgs args_of(const CommandCall& call) {
    if (const auto* arguments = std::get_if<nlohmann::json>(&call.payload)) return CommandArgs(call.command, *arguments);
    return CommandArgs::bytes_payload(call.command);
}

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// The body's value in its JSON form; an error text as a JSON string; null for
// a body without a result.
template <class Value>
void send(CommandReply& reply, const Value& value) {
    if constexpr (IsResult<Value>::value) {
        if (!value) {
            reply.reject(value.error());
        } else if constexpr (std::is_void_v<typename Value::value_type>) {
            reply.resolve_json_text("null");
        } else {
            reply.resolve_json_text(to_json_text(*value));
        }
    } else {
        reply.resolve_json_text(to_json_text(value));
    }
}

template <class Run>
void run_and_reply(CommandCall& call, Run&& run) {
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        call.reply.resolve_json_text("null");
    } else {
        send(call.reply, run());
    }
}

// Takes the JSON arguments in the order given; the first that cannot be taken
// is the reply and the body does not run.
template <class Body, class... Kinds>
void take_and_run(CommandCall& call, Body&& body, const Kinds&... kinds) {
    if constexpr (sizeof...(Kinds) == 0) {
        run_and_reply(call, [&] { return body(); });
    } else {
        const CommandArgs args = args_of(call);
        auto values = take_args(args, kinds...);
        if (!values) {
            call.reply.reject(values.error());
            return;
        }
        run_and_reply(call, [&] { return std::apply(body, std::move(*values)); });
    }
}

// Commands that take the shared state: it is taken before any JSON argument.
template <class Body, class... Kinds>
void with_state(App& app, CommandCall& call, Body&& body, const Kinds&... kinds) {
    const std::shared_ptr<AppState> state = app.try_state<AppState>();
    if (!state) {
        call.reply.reject(state_error(call.command));
        return;
    }
    take_and_run(
        call, [&](auto&&... values) { return body(*state, std::forward<decltype(values)>(values)...); }, kinds...);
}

using arg::Flag;
using arg::IdList;
using arg::OptionalCount;
using arg::OptionalInteger;
using arg::OptionalRuleList;
using arg::OptionalSnapshot;
using arg::OptionalText;
using arg::ProjectList;
using arg::RuleList;
using arg::Text;
using Limit = std::optional<std::int64_t>;
using Ids = std::vector<std::string>;

// ---------------------------------------------------------------------------
// refresh_privacy_rules: everything after the name match runs in a pool task.

std::shared_ptr<CommandServices> command_services(App& app) {
    if (auto services = app.try_state<CommandServices>()) return services;
    return register_command_services(app);
}

struct RefreshMessage {
    CommandCall call;
    // Looked up on the main thread, taken (or refused) in the task: the task
    // must not reach the App, which may end before it does.
    std::shared_ptr<AppState> state;
    std::string server_origin;
    TaskPool* pool = nullptr;  // outlives every task it runs
};

// Takes the values and replies; `queued` false: the pool no longer takes tasks
// (the program is ending) and no request may be made from the main thread.
void run_refresh(RefreshMessage& message, bool queued) {
    CommandCall& call = message.call;
    if (!message.state) {
        call.reply.reject(state_error(call.command));
        return;
    }
    const CommandArgs args = args_of(call);
    auto values = take_args(args, Text{"apiUrl"}, OptionalText{"token"});
    if (!values) {
        call.reply.reject(values.error());
        return;
    }
    const auto& [api_url, token] = *values;
    PrivacyRefreshContext context;
    context.db = message.state->db;
    context.rules = message.state->privacy_rules;
    context.secrets = message.state->secrets;
    context.expected_origin = message.server_origin;
    if (queued) {
        context.cancel = &message.pool->stop_requested();
        send(call.reply, refresh_privacy_rules(context, api_url, token));
        return;
    }
    // The stopped pool refuses the task, and the refresh then replies at once
    // that the server could not be reached.
    auto reply = std::make_shared<CommandReply>(std::move(call.reply));
    refresh_privacy_rules_on(*message.pool, std::move(context), api_url, token,
                             [reply](Result<PrivacyStatus> result) { send(*reply, result); });
}

void serve_refresh_privacy_rules(App& app, CommandCall& call) {
    const std::shared_ptr<CommandServices> services = command_services(app);
    auto message = std::make_shared<RefreshMessage>();
    message->call = std::move(call);
    message->state = app.try_state<AppState>();
    message->server_origin = services->server_origin;
    message->pool = services->tasks.get();
    if (services->tasks->submit([message] { run_refresh(*message, true); })) return;
    run_refresh(*message, false);
}

// ---------------------------------------------------------------------------
// The command table, in five groups.

using Handler = void (*)(App&, CommandCall&);

struct Row {
    std::string_view name;
    Handler serve;
};

constexpr Row kRows[] = {
    // Activity and tracking
    {"list_activity",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_activity(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"list_unsynced_activity",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_unsynced_activity(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"mark_activity_synced",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const Ids& ids) { return mark_activity_synced(s, ids); },
                    IdList{"ids"});
     }},
    {"mark_activity_excluded",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const Ids& ids) { return mark_activity_excluded(s, ids); },
                    IdList{"ids"});
     }},
    {"start_tracking",
     [](App& app, CommandCall& call) { with_state(app, call, [&app](AppState& s) { start_tracking(app, s); }); }},
    {"stop_tracking",
     [](App& app, CommandCall& call) { with_state(app, call, [&app](AppState& s) { stop_tracking(app, s); }); }},
    {"get_tracking_status",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_tracking_status(s); }); }},
    {"get_current_window",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_current_window(s); }); }},
    {"get_idle_seconds",
     [](App& app, CommandCall& call) {
         // Takes nothing from the message: the idle counter is the tracker's
         // source when the set-up step has made one, else there is none (0).
         const auto state = app.try_state<AppState>();
         WindowSource* source = state && state->tracker ? state->tracker->windows.get() : nullptr;
         take_and_run(call, [source] { return get_idle_seconds(source); });
     }},

    // Privacy rules and secrets
    {"get_privacy_rules",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_privacy_rules(s); }); }},
    {"get_privacy_status",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_privacy_status(s); }); }},
    {"refresh_privacy_rules", serve_refresh_privacy_rules},
    {"secret_get",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const std::string& key) { return secret_get(s, key); }, Text{"key"});
     }},
    {"secret_set",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [](AppState& s, const std::string& key, const std::string& value) { return secret_set(s, key, value); },
             Text{"key"}, Text{"value"});
     }},
    {"secret_delete",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const std::string& key) { return secret_delete(s, key); },
                    Text{"key"});
     }},
    {"secrets_available",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return secrets_available(s); }); }},

    // Timer and projects
    {"start_timer",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [&app](AppState& s, const std::string& id, const std::optional<std::string>& project_id,
                    const std::optional<std::string>& description) {
                 return start_timer(app, s, id, project_id, description);
             },
             Text{"id"}, OptionalText{"projectId"}, OptionalText{"description"});
     }},
    {"stop_timer",
     [](App& app, CommandCall& call) {
         with_state(app, call, [&app](AppState& s) { return stop_timer(app, s); });
     }},
    {"get_running_timer",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_running_timer(s); }); }},
    {"list_time_entries",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_time_entries(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"list_unsynced_time_entries_cmd",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_unsynced_time_entries_cmd(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"mark_time_entries_synced_cmd",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const Ids& ids) { return mark_time_entries_synced_cmd(s, ids); },
                    IdList{"ids"});
     }},
    {"get_projects",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_projects(s); }); }},
    {"replace_projects_cache",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [](AppState& s, const std::vector<Project>& projects) { return replace_projects_cache(s, projects); },
             ProjectList{"projects"});
     }},

    // Focus sessions
    {"start_focus",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [&app](AppState& s, const std::string& id, const std::optional<std::vector<FocusRule>>& blocklist,
                    std::optional<std::int64_t> planned_minutes, const std::optional<std::string>& device_id) {
                 return start_focus(app, s, id, blocklist, planned_minutes, device_id);
             },
             Text{"id"}, OptionalRuleList{"blocklist"}, OptionalInteger{"plannedMinutes"}, OptionalText{"deviceId"});
     }},
    {"stop_focus",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [&app](AppState& s, const std::optional<std::string>& outcome) { return stop_focus(app, s, outcome); },
             OptionalText{"outcome"});
     }},
    {"list_focus_sessions",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_focus_sessions(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"list_unsynced_focus_sessions_cmd",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, Limit limit) { return list_unsynced_focus_sessions_cmd(s, limit); },
                    OptionalInteger{"limit"});
     }},
    {"mark_focus_sessions_synced_cmd",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, const Ids& ids) { return mark_focus_sessions_synced_cmd(s, ids); },
                    IdList{"ids"});
     }},
    {"get_focus_state",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { return get_focus_state(s); }); }},
    {"dismiss_focus_warning",
     [](App& app, CommandCall& call) { with_state(app, call, [](AppState& s) { dismiss_focus_warning(s); }); }},
    {"list_focus_distractions_cmd",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [](AppState& s, const std::string& session_id, Limit limit) {
                 return list_focus_distractions_cmd(s, session_id, limit);
             },
             Text{"sessionId"}, OptionalInteger{"limit"});
     }},
    {"get_focus_blocklist_cmd",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s) { return get_focus_blocklist_cmd(s); });
     }},
    {"save_focus_blocklist_cmd",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [](AppState& s, const std::vector<FocusRule>& blocklist) { return save_focus_blocklist_cmd(s, blocklist); },
             RuleList{"blocklist"});
     }},

    // Shell, tray and facts
    {"update_tray",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [&app](AppState& s, const std::optional<TraySnapshot>& snapshot) { return update_tray(app, s, snapshot); },
             OptionalSnapshot{"snapshot"});
     }},
    {"get_tray_status",
     [](App& app, CommandCall& call) { take_and_run(call, [&app] { return get_tray_status(app); }); }},
    {"hide_to_tray", [](App& app, CommandCall& call) { take_and_run(call, [&app] { return hide_to_tray(app); }); }},
    {"get_today_summary",
     [](App& app, CommandCall& call) {
         with_state(
             app, call,
             [](AppState& s, std::optional<std::uint64_t> limit) { return get_today_summary(s, limit); },
             OptionalCount{"limit"});
     }},
    {"get_device_info", [](App&, CommandCall& call) { take_and_run(call, [] { return get_device_info(); }); }},
    {"get_first_run_info",
     [](App& app, CommandCall& call) { take_and_run(call, [&app] { return get_first_run_info(app); }); }},
    {"get_timezone", [](App&, CommandCall& call) { take_and_run(call, [] { return get_timezone(); }); }},
    {"log_directory", [](App& app, CommandCall& call) { take_and_run(call, [&app] { return log_directory(app); }); }},
    {"reveal_log_directory",
     [](App& app, CommandCall& call) { take_and_run(call, [&app] { return reveal_log_directory(app); }); }},
    {"set_debug_mode",
     [](App& app, CommandCall& call) {
         with_state(app, call, [](AppState& s, bool enabled) { set_debug_mode(s, enabled); }, Flag{"enabled"});
     }},
    {"quit_app", [](App& app, CommandCall& call) { take_and_run(call, [&app] { quit_app(app); }); }},
};
static_assert(std::size(kRows) == kCommandCount);

// The shortest and the longest name: anything outside is no command of ours.
constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 32;

const std::unordered_map<std::string_view, Handler>& handlers() {
    static const auto* table = [] {
        auto* made = new std::unordered_map<std::string_view, Handler>();
        for (const Row& row : kRows) made->emplace(row.name, row.serve);
        return made;
    }();
    return *table;
}

}  // namespace

std::shared_ptr<CommandServices> register_command_services(App& app, CommandServices services) {
    if (auto existing = app.try_state<CommandServices>()) return existing;
    if (!services.tasks) services.tasks = std::make_shared<TaskPool>();
    auto made = std::make_shared<CommandServices>(std::move(services));
    if (app.manage(made)) return made;
    return app.try_state<CommandServices>();  // registered by someone else meanwhile
}

void stop_command_services(App& app) {
    if (auto services = app.try_state<CommandServices>(); services && services->tasks) services->tasks->shutdown();
}

const std::array<std::string_view, kCommandCount>& command_names() {
    static const std::array<std::string_view, kCommandCount> names = [] {
        std::array<std::string_view, kCommandCount> out{};
        for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = kRows[i].name;
        return out;
    }();
    return names;
}

bool invoke_handler(App& app, CommandCall& call) {
    const std::string_view name = call.command;
    if (name.size() < kShortestName || name.size() > kLongestName) return false;
    const auto& table = handlers();
    const auto found = table.find(name);
    if (found == table.end()) return false;
    found->second(app, call);
    return true;
}

}  // namespace kelvara
