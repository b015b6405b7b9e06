#include "commands/dispatcher.h"

#include <algorithm>
#include <functional>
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
#include "commands/command_listing.h"
#include "db/activity_blocks.h"
#include "db/focus_blocklist.h"
#include "db/focus_sessions.h"
#include "db/privacy_rules.h"
#include "db/projects.h"
#include "db/time_entries.h"
#include "records/json_forms.h"
#include "records/json_readers.h"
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

// ---------------------------------------------------------------------------
// refresh_privacy_rules: everything after the name match runs in a pool task.

std::shared_ptr<CommandServices> command_services(App& app) {
    if (auto services = app.try_state<CommandServices>()) return services;
    return register_command_services(app);
}

// The refresh's arguments: its row lists these, the task takes them.
constexpr std::tuple kRefreshArgs{Text{"apiUrl"}, OptionalText{"token"}};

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
    auto values = std::apply([&](const auto&... kinds) { return take_args(args, kinds...); }, kRefreshArgs);
    if (!values) {
        call.reply.reject(values.error());
        return;
    }
    const auto& [api_url, token] = *values;
    PrivacyRefreshContext context;
    context.db = message.state->db;
    context.rules = message.state->privacy_rules;
    context.secrets = message.state->secrets;
    context.clock = message.state->clock;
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
// The keyring's commands: the shared state is looked up on the main thread,
// everything after that runs on the keyring's own thread.

struct KeyringMessage {
    CommandCall call;
    std::shared_ptr<AppState> state;
};

void serve_on_keyring(App& app, CommandCall& call, std::function<void(AppState&, CommandCall&)> run) {
    auto message = std::make_shared<KeyringMessage>();
    message->state = app.try_state<AppState>();
    if (!message->state) {
        call.reply.reject(state_error(call.command));
        return;
    }
    message->call = std::move(call);
    const std::shared_ptr<CommandServices> services = command_services(app);
    // Refused at once when too many wait or the program is ending: the main
    // loop never asks the keyring itself.
    services->keyring->submit([message, run] { run(*message->state, message->call); },
                              [message](SerialQueue::Refusal why) {
                                  message->call.reply.reject(why == SerialQueue::Refusal::Full ? kKeyringBusy
                                                                                              : kKeyringNotAsked);
                              });
}

// ---------------------------------------------------------------------------
// The command table, in five groups. A row is its name, its body and the
// argument kinds it takes, in order; the reply form and whether the body can
// fail follow from the body's value type. The listing is made from the rows.

// How a row is served.
enum class Serve {
    State,     // the shared state, then the arguments; body(state, values...)
    Keyring,   // as State, on the keyring's thread after the state lookup
    App,       // no shared state; body(app?) or body()
    OnPool,    // refresh_privacy_rules, off the main thread
    NoAnswer,  // the process ends: the caller gets no answer
};

template <Serve How, class Body, class... Kinds>
struct Command {
    std::string_view name;
    Body body;
    std::tuple<Kinds...> kinds;

    // The body's value type.
    static auto value_type() {
        if constexpr (How == Serve::State || How == Serve::Keyring) {
            return std::type_identity<std::invoke_result_t<const Body&, AppState&, typename Kinds::value_type&...>>();
        } else if constexpr (How == Serve::OnPool) {
            return std::type_identity<
                std::invoke_result_t<const Body&, const PrivacyRefreshContext&, typename Kinds::value_type&...>>();
        } else if constexpr (std::is_invocable_v<const Body&, App&>) {
            return std::type_identity<std::invoke_result_t<const Body&, App&>>();
        } else {
            return std::type_identity<std::invoke_result_t<const Body&>>();
        }
    }
    using Value = typename decltype(value_type())::type;

    void serve(App& app, CommandCall& call) const {
        if constexpr (How == Serve::State) {
            std::apply(
                [&](const Kinds&... each) {
                    with_state(
                        app, call,
                        [&](AppState& state, auto&&... values) -> Value { return body(state, values...); },
                        each...);
                },
                kinds);
        } else if constexpr (How == Serve::Keyring) {
            // The row lives as long as the program: the task may keep it.
            serve_on_keyring(app, call, [this](AppState& state, CommandCall& on_keyring) {
                std::apply(
                    [&](const Kinds&... each) {
                        take_and_run(
                            on_keyring, [&](auto&&... values) -> Value { return body(state, values...); }, each...);
                    },
                    kinds);
            });
        } else if constexpr (How == Serve::OnPool) {
            serve_refresh_privacy_rules(app, call);
        } else if constexpr (std::is_invocable_v<const Body&, App&>) {
            take_and_run(call, [&]() -> Value { return body(app); });
        } else {
            take_and_run(call, [&]() -> Value { return body(); });
        }
    }

    CommandListing listing() const {
        CommandListing out;
        out.name = name;
        std::apply([&](const Kinds&... each) { out.args = {each.listing()...}; }, kinds);
        if constexpr (How == Serve::NoAnswer) {
            out.reply = "never";
        } else {
            out.reply = ReplyForm<Value>::text();
            out.fails = ReplyForm<Value>::fails;
        }
        out.async = How == Serve::OnPool || How == Serve::Keyring;
        return out;
    }
};

template <class Body, class... Kinds>
constexpr Command<Serve::State, Body, Kinds...> on_state(std::string_view name, Body body, Kinds... kinds) {
    return {name, body, {kinds...}};
}
template <class Body, class... Kinds>
constexpr Command<Serve::Keyring, Body, Kinds...> on_keyring(std::string_view name, Body body, Kinds... kinds) {
    return {name, body, {kinds...}};
}
// Rows whose body is one store function, called while the row holds `Db` and
// nothing else: query(store, values...).
template <auto Query, class... Kinds>
constexpr auto on_store(std::string_view name, Kinds... kinds) {
    return on_state(
        name,
        [](AppState& state, auto&... values) {
            auto lock = state.db.lock();
            return Query(lock.conn(), values...);
        },
        kinds...);
}
template <class Body>
constexpr Command<Serve::App, Body> on_app(std::string_view name, Body body) {
    return {name, body, {}};
}

constexpr auto idle_seconds = [](App& app) {
    // Takes nothing from the message: the idle counter is the tracker's source
    // when the set-up step has made one, else there is none (0).
    const auto state = app.try_state<AppState>();
    WindowSource* source = state && state->tracker ? state->tracker->windows.get() : nullptr;
    return get_idle_seconds(source);
};

constexpr std::tuple kTable{
    // Activity and tracking
    on_state("list_activity", &list_activity, OptionalInteger{"limit"}),
    on_store<&select_unsynced_activity>("list_unsynced_activity", OptionalInteger{"limit"}),
    on_store<&select_newest_unsynced_activity>("list_newest_unsynced_activity", OptionalInteger{"limit"}),
    on_store<&mark_activity_synced>("mark_activity_synced", IdList{"ids"}),
    // The store's function of the same name takes the store and the time, not the state.
    on_state(
        "mark_activity_excluded",
        [](AppState& s, const std::vector<std::string>& ids) { return mark_activity_excluded(s, ids); },
        IdList{"ids"}),
    on_store<&mark_activity_refused>("mark_activity_refused", IdList{"ids"}),
    on_state("start_tracking", &start_tracking),
    on_state("stop_tracking", &stop_tracking),
    on_state("get_tracking_status", &get_tracking_status),
    on_state("get_current_window", &get_current_window),
    on_app("get_idle_seconds", idle_seconds),

    // Privacy rules and secrets
    on_store<&load_privacy_rules>("get_privacy_rules"),
    on_store<&privacy_status>("get_privacy_status"),
    Command<Serve::OnPool, decltype(&refresh_privacy_rules), Text, OptionalText>{
        "refresh_privacy_rules", &refresh_privacy_rules, kRefreshArgs},
    // The secret store's functions of the same names take the store, not the state.
    // Each asks the keyring, which may not answer for a while: off the main loop.
    on_keyring("secret_get", [](AppState& s, const std::string& key) { return secret_get(s, key); }, Text{"key"}),
    on_keyring(
        "secret_set",
        [](AppState& s, const std::string& key, const std::string& value) { return secret_set(s, key, value); },
        Text{"key"}, Text{"value"}),
    on_keyring("secret_delete", [](AppState& s, const std::string& key) { return secret_delete(s, key); },
               Text{"key"}),
    on_keyring("secrets_available", &secrets_available),
    on_keyring("secret_store_state", &secret_store_state),

    // Timer and projects
    on_state("start_timer", &start_timer, Text{"id"}, OptionalText{"projectId"}, OptionalText{"description"}),
    on_state("stop_timer", &stop_timer),
    on_store<&running_timer>("get_running_timer"),
    on_store<&list_time_entries_in_store>("list_time_entries", OptionalInteger{"limit"}),
    on_store<&list_unsynced_time_entries_in_store>("list_unsynced_time_entries_cmd", OptionalInteger{"limit"}),
    on_store<&mark_time_entries_synced_in_store>("mark_time_entries_synced_cmd", IdList{"ids"}),
    on_store<&get_projects_in_store>("get_projects"),
    on_store<&replace_projects_cache_in_store>("replace_projects_cache", ProjectList{"projects"}),

    // Focus sessions
    on_state("start_focus", &start_focus, Text{"id"}, OptionalRuleList{"blocklist"},
             OptionalInteger{"plannedMinutes"}, OptionalText{"deviceId"}),
    on_state("stop_focus", &stop_focus, OptionalText{"outcome"}),
    on_store<&list_focus_sessions_in_store>("list_focus_sessions", OptionalInteger{"limit"}),
    on_store<&list_unsynced_focus_sessions_in_store>("list_unsynced_focus_sessions_cmd", OptionalInteger{"limit"}),
    on_store<&mark_focus_sessions_synced_in_store>("mark_focus_sessions_synced_cmd", IdList{"ids"}),
    on_state("get_focus_state", &get_focus_state),
    on_state("dismiss_focus_warning", &dismiss_focus_warning),
    on_state("list_focus_distractions_cmd", &list_focus_distractions_cmd, Text{"sessionId"},
             OptionalInteger{"limit"}),
    on_store<&get_focus_blocklist_in_store>("get_focus_blocklist_cmd"),
    on_store<&save_focus_blocklist_in_store>("save_focus_blocklist_cmd", RuleList{"blocklist"}),

    // Shell, tray and facts
    on_state("update_tray", &update_tray, OptionalSnapshot{"snapshot"}),
    on_app("get_tray_status", &get_tray_status),
    on_app("hide_to_tray", &hide_to_tray),
    on_state("get_today_summary", &get_today_summary, OptionalCount{"limit"}),
    on_app("get_device_info", [] { return get_device_info(); }),
    on_app("get_first_run_info", [](App& app) { return get_first_run_info(app); }),
    on_app("get_timezone", &get_timezone),
    on_app("log_directory", &log_directory),
    on_app("reveal_log_directory", &reveal_log_directory),
    on_state("set_debug_mode", &set_debug_mode, Flag{"enabled"}),
    Command<Serve::NoAnswer, decltype(&quit_app)>{"quit_app", &quit_app, {}},
};
constexpr std::size_t kRowCount = std::tuple_size_v<decltype(kTable)>;
static_assert(kRowCount == kCommandCount);

using Handler = void (*)(App&, CommandCall&);

template <std::size_t I>
void serve_row(App& app, CommandCall& call) {
    std::get<I>(kTable).serve(app, call);
}

struct Row {
    std::string_view name;
    Handler serve;
};

constexpr auto kRows = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Row, kRowCount>{Row{std::get<I>(kTable).name, &serve_row<I>}...};
}(std::make_index_sequence<kRowCount>());

// The shortest and the longest name: anything outside is no command of ours.
constexpr auto kNameSize = [](const Row& row) { return row.name.size(); };
constexpr std::size_t kShortestName = kNameSize(std::ranges::min(kRows, {}, kNameSize));
constexpr std::size_t kLongestName = kNameSize(std::ranges::max(kRows, {}, kNameSize));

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
    if (!services.keyring) services.keyring = std::make_shared<SerialQueue>(kKeyringQueueBound);
    auto made = std::make_shared<CommandServices>(std::move(services));
    if (app.manage(made)) return made;
    return app.try_state<CommandServices>();  // registered by someone else meanwhile
}

void stop_command_services(App& app) {
    auto services = app.try_state<CommandServices>();
    // The waiting keyring commands are refused before the call under way is
    // cut: cut first, the worker would take the next one in the meantime.
    if (services && services->keyring) services->keyring->stop();
    // Before the refreshes below, so that none of them (reading the token)
    // waits on the keyring.
    if (auto state = app.try_state<AppState>(); state && state->secrets) state->secrets->close();
    if (services && services->tasks) services->tasks->shutdown();
}

bool wait_for_keyring_commands(App& app, std::chrono::milliseconds timeout) {
    auto services = app.try_state<CommandServices>();
    return !services || !services->keyring || services->keyring->join(timeout);
}

const std::vector<CommandListing>& command_listing() {
    static const auto* listing = [] {
        auto* made = new std::vector<CommandListing>();
        made->reserve(kRowCount);
        std::apply([&](const auto&... rows) { (made->push_back(rows.listing()), ...); }, kTable);
        return made;
    }();
    return *listing;
}

std::string command_listing_json() {
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const CommandListing& command : command_listing()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const arg::Listing& each : command.args) {
            args.push_back({{"key", each.key}, {"kind", each.kind}, {"required", each.required}});
        }
        commands.push_back({{"name", command.name},
                            {"args", std::move(args)},
                            {"reply", command.reply},
                            {"fails", command.fails},
                            {"async", command.async}});
    }
    return nlohmann::ordered_json{{"commands", std::move(commands)}}.dump(2) + "\n";
}

const std::array<std::string_view, kCommandCount>& command_names() {
    static const std::array<std::string_view, kCommandCount> names = [] {
        std::array<std::string_view, kCommandCount> out{};
        for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = kRows[i].name;
        return out;
    }();
    return names;
}

namespace {

// What one argument of a kind can take, written as JSON with its key. Texts
// are ids, descriptions, addresses and secrets; lists of ids and projects come
// in the sync's pages (2000 ids are about 80 KB); a rule list can be as long
// as the store keeps (kMaxJsonTextBytes), twice that for its writing.
std::size_t argument_bytes(std::string_view kind) {
    constexpr std::size_t kKiB = 1024;
    static const std::unordered_map<std::string_view, std::size_t> sizes = {
        {"integer", 64},
        {"count", 64},
        {"flag", 64},
        {"text", 64 * kKiB},
        {"snapshot", 4 * kKiB},
        {"id list", 1024 * kKiB},
        {"project list", 1024 * kKiB},
        {"rule list", 2 * kMaxJsonTextBytes},
    };
    const auto found = sizes.find(kind);
    return found == sizes.end() ? kSmallCommandBodyBytes : found->second;
}

}  // namespace

std::size_t command_body_limit(std::string_view command) {
    static const auto* limits = [] {
        auto* made = new std::unordered_map<std::string_view, std::size_t>();
        for (const CommandListing& row : command_listing()) {
            std::size_t bytes = 1024;  // braces, white space, keys
            for (const arg::Listing& each : row.args) bytes += argument_bytes(each.kind);
            made->emplace(row.name, bytes);
        }
        return made;
    }();
    const auto found = limits->find(command);
    return found == limits->end() ? kSmallCommandBodyBytes : found->second;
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
