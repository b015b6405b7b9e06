#include "records/json_readers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "records/json_fields.h"

namespace kelvara {

namespace {

using nlohmann::json;

// ---- error texts ----

// "{what}{found}, expected {expected}".
std::string refusal(std::string_view what, std::string_view found, std::string_view expected) {
    std::string text(what);
    text += found;
    text += ", expected ";
    text += expected;
    return text;
}

std::string invalid_type(const json& found, std::string_view expected) {
    return refusal("invalid type: ", describe_json_value(found), expected);
}

std::string invalid_value(const json& found, std::string_view expected) {
    return refusal("invalid value: ", describe_json_value(found), expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
    return refusal("invalid length ", std::to_string(found), expected);
}

// ---- reading context ----

// Keys given more than once, per object of a parsed text. Objects are keyed by
// their member table, whose address stays put while the tree is alive.
using DuplicateKeys = std::unordered_map<const json::object_t*, std::vector<std::string>>;

struct ReadContext {
    const DuplicateKeys* duplicates = nullptr;  // text readers only
    bool from_text = false;

    const std::vector<std::string>* duplicates_of(const json& object) const {
        if (duplicates == nullptr) return nullptr;
        const auto found = duplicates->find(object.get_ptr<const json::object_t*>());
        return found == duplicates->end() ? nullptr : &found->second;
    }
};

// ---- optional plain values ----

Result<std::optional<std::string>> read_optional_text(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto text = read_json_text(v);
    if (!text) return forward_error(std::move(text));
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> read_optional_i64(const json& v) {
    if (v.is_null()) return std::optional<std::int64_t>();
    auto n = read_json_i64(v);
    if (!n) return forward_error(std::move(n));
    return std::optional<std::int64_t>(*n);
}

// ---- records ----

template <class R>
struct FieldSpec {
    std::string_view key;
    bool required;
    Result<void> (*read)(const json& value, R& record, const ReadContext& ctx);
};

template <class R, std::size_t N>
struct RecordShape {
    std::string_view name;        // names the record where a whole record has the wrong kind
    std::string_view array_text;  // names the array form where it is too short
    std::array<FieldSpec<R>, N> fields;
};

// Stores a read value into a member, or passes the error on.
template <class T, class U>
Result<void> assign(Result<T> read, U& member) {
    if (!read) return forward_error(std::move(read));
    member = std::move(*read);
    return {};
}

template <class R, std::size_t N>
Result<R> read_record(const json& v, const RecordShape<R, N>& shape, const ReadContext& ctx) {
    R record{};
    if (v.is_object()) {
        std::array<bool, N> seen{};
        const std::vector<std::string>* duplicates = ctx.duplicates_of(v);
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            const auto field = std::find_if(shape.fields.begin(), shape.fields.end(),
                                            [&](const FieldSpec<R>& f) { return f.key == key; });
            if (field == shape.fields.end()) continue;  // not ours: skipped whatever it holds
            if (duplicates != nullptr && std::find(duplicates->begin(), duplicates->end(), key) != duplicates->end()) {
                return unexpected("duplicate field `" + key + "`");
            }
            auto read = field->read(it.value(), record, ctx);
            if (!read) return forward_error(std::move(read));
            seen[static_cast<std::size_t>(field - shape.fields.begin())] = true;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && shape.fields[i].required) {
                return unexpected("missing field `" + std::string(shape.fields[i].key) + "`");
            }
        }
        return record;
    }
    if (v.is_array()) {
        const std::size_t count = v.size();
        for (std::size_t i = 0; i < N; ++i) {
            if (i < count) {
                auto read = shape.fields[i].read(v[i], record, ctx);
                if (!read) return forward_error(std::move(read));
            } else if (shape.fields[i].required) {
                return unexpected(invalid_length(count, shape.array_text));
            }
        }
        if (count > N) {
            if (ctx.from_text) {
                return unexpected("trailing elements after the " + std::to_string(N) + " fields of " +
                                  std::string(shape.name));
            }
            return unexpected(invalid_length(count, "fewer elements in array"));
        }
        return record;
    }
    return unexpected(invalid_type(v, shape.name));
}

template <class R, std::size_t N>
Result<std::vector<R>> read_list(const json& v, const RecordShape<R, N>& shape, const ReadContext& ctx) {
    if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
    std::vector<R> list;
    list.reserve(v.size());
    for (const json& element : v) {
        auto record = read_record(element, shape, ctx);
        if (!record) return forward_error(std::move(record));
        list.push_back(std::move(*record));
    }
    return list;
}

// Reads one member by its type: a text, an optional text, a flag, an optional
// integer, or the server's rule list.
Result<void> read_member(const json& v, std::string& member, const ReadContext&) {
    return assign(read_json_text(v), member);
}
Result<void> read_member(const json& v, std::optional<std::string>& member, const ReadContext&) {
    return assign(read_optional_text(v), member);
}
Result<void> read_member(const json& v, bool& member, const ReadContext&) { return assign(read_json_flag(v), member); }
Result<void> read_member(const json& v, std::optional<std::int64_t>& member, const ReadContext&) {
    return assign(read_optional_i64(v), member);
}
Result<void> read_member(const json& v, std::vector<PrivacyRule>& member, const ReadContext& ctx);

// The reader of one field of a record's table (json_fields.h).
template <class R, auto Member>
constexpr FieldSpec<R> field_spec(const JsonField<Member>& field) {
    return {field.key, field.required, [](const json& v, R& record, const ReadContext& ctx) {
                return read_member(v, record.*Member, ctx);
            }};
}

// The readers of a record's fields in its table's order; `name` names the
// record where a whole record has the wrong kind, and array_text its array form
// where that is too short.
template <class R>
constexpr auto record_spec(std::string_view name, std::string_view array_text) {
    return std::apply(
        [&](const auto&... field) {
            return RecordShape<R, sizeof...(field)>{name, array_text, {{field_spec<R>(field)...}}};
        },
        json_fields(JsonRecordOf<R>{}));
}

constexpr auto kProject = record_spec<Project>("struct Project", "struct Project with 5 elements");
constexpr auto kFocusRule = record_spec<FocusRule>("struct FocusRule", "struct FocusRule with 2 elements");
constexpr auto kTraySnapshot = record_spec<TraySnapshot>("struct TraySnapshot", "struct TraySnapshot with 6 elements");
constexpr auto kPrivacyRule = record_spec<PrivacyRule>("struct PrivacyRule", "struct PrivacyRule with 6 elements");

Result<void> read_member(const json& v, std::vector<PrivacyRule>& member, const ReadContext& ctx) {
    return assign(read_list(v, kPrivacyRule, ctx), member);
}

struct RulesEnvelope {
    std::vector<PrivacyRule> rules;
};

constexpr auto json_fields(JsonRecordOf<RulesEnvelope>) {
    return std::tuple{json_field<&RulesEnvelope::rules>("rules", kRequired)};
}

constexpr auto kRulesEnvelope =
    record_spec<RulesEnvelope>("struct RulesEnvelope", "struct RulesEnvelope with 1 element");

// ---- strict text parsing ----

// Builds the value tree of one JSON text, noting every key that an object gives
// twice and refusing nesting beyond the bound.
class StrictTreeBuilder {
public:
    explicit StrictTreeBuilder(json& root, DuplicateKeys& duplicates) : root_(root), duplicates_(duplicates) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool b) { return put(json(b)); }
    bool number_integer(json::number_integer_t n) { return put(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return put(json(n)); }
    bool number_float(json::number_float_t n, const json::string_t& /*as written*/) { return put(json(n)); }
    bool string(json::string_t& s) { return put(json(std::move(s))); }
    bool binary(json::binary_t& /*bytes*/) {
        error_ = "binary values are not JSON text";
        return false;
    }
    bool start_object(std::size_t /*unknown size*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*unknown size*/) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& key) {
        auto& members = stack_.back()->get_ref<json::object_t&>();
        const auto found = members.find(key);
        if (found == members.end()) {
            pending_ = &members.emplace(std::move(key), json()).first->second;
            return true;
        }
        // The first value stays; a record that names this key is refused anyway and
        // an unknown key is skipped. The second value still has to be parsed, so it
        // goes into storage that lives as long as the tree: nothing freed here can
        // lend its address to a later object of the duplicate table.
        duplicates_[&members].push_back(std::move(key));
        pending_ = &discarded_.emplace_back();
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last token*/, const json::exception& e) {
        std::string_view what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        error_ = std::string(what);
        // Drop the "; last read: '...'" echo of the input: it may hold any bytes,
        // ill-formed UTF-8 included, and the text is not ours to repeat.
        const auto echo = error_.find("; last read: '");
        if (echo != std::string::npos) {
            const auto expected = error_.rfind("'; expected ");
            if (expected != std::string::npos && expected >= echo + 14) {
                error_.erase(echo, expected + 1 - echo);
            } else {
                error_.erase(echo);
            }
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    json* put(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto& elements = top.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    bool open(json::value_t kind) {
        if (stack_.size() >= kMaxJsonDepth) {
            error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        // A container is only appended to while it is the innermost open one, so
        // the pointers on the stack stay valid.
        stack_.push_back(put(json(kind)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    DuplicateKeys& duplicates_;
    std::vector<json*> stack_;
    json* pending_ = nullptr;
    std::deque<json> discarded_;
    std::string error_;
};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

template <class Read>
auto read_text_strictly(std::string_view text, Read read) -> decltype(read(std::declval<const json&>(),
                                                                           std::declval<const ReadContext&>())) {
    if (text.size() > kMaxJsonTextBytes) {
        return unexpected("JSON text longer than " + std::to_string(kMaxJsonTextBytes) + " bytes");
    }
    // The library skips a leading byte-order mark; the text must be JSON alone.
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        return unexpected("syntax error at line 1, column 1: byte-order mark before the JSON value");
    }
    // The library takes a NUL byte for the end of the input, so "[]\0junk" would
    // pass; JSON text never holds a raw NUL (inside strings it must be escaped).
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return unexpected("syntax error at byte " + std::to_string(nul + 1) + ": NUL byte in JSON text");
    }
    try {
        json root;
        DuplicateKeys duplicates;
        StrictTreeBuilder builder(root, duplicates);
        const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        if (!ok) return unexpected(builder.error().empty() ? std::string("malformed JSON text") : builder.error());
        const ReadContext ctx{&duplicates, true};
        return read(root, ctx);
    } catch (const std::exception& e) {
        return unexpected(std::string("cannot read JSON text: ") + e.what());
    }
}

}  // namespace

std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return "floating point `NaN`";
            if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
            return "floating point `" + v.dump() + "`";
        }
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "discarded value";
    }
    return "unknown value";
}


Result<std::string> read_json_text(const json& v) {
    if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
    return v.get_ref<const std::string&>();
}

Result<bool> read_json_flag(const json& v) {
    if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::int64_t> read_json_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return unexpected(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return unexpected(invalid_type(v, "i64"));
}

Result<std::uint64_t> read_json_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0) return unexpected(invalid_value(v, "u64"));
        return static_cast<std::uint64_t>(n);
    }
    return unexpected(invalid_type(v, "u64"));
}

Result<std::vector<std::string>> read_json_text_list(const json& v) {
    if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const json& element : v) {
        auto text = read_json_text(element);
        if (!text) return forward_error(std::move(text));
        list.push_back(std::move(*text));
    }
    return list;
}

Result<Project> read_project(const json& value) { return read_record(value, kProject, ReadContext{}); }

Result<std::vector<Project>> read_project_list(const json& value) { return read_list(value, kProject, ReadContext{}); }

Result<FocusRule> read_focus_rule(const json& value) { return read_record(value, kFocusRule, ReadContext{}); }

Result<std::vector<FocusRule>> read_focus_rule_list(const json& value) {
    return read_list(value, kFocusRule, ReadContext{});
}

Result<TraySnapshot> read_tray_snapshot(const json& value) {
    return read_record(value, kTraySnapshot, ReadContext{});
}

Result<std::optional<TraySnapshot>> read_optional_tray_snapshot(const json& value) {
    if (value.is_null()) return std::optional<TraySnapshot>();
    auto snapshot = read_tray_snapshot(value);
    if (!snapshot) return forward_error(std::move(snapshot));
    return std::optional<TraySnapshot>(std::move(*snapshot));
}

Result<PrivacyRule> read_privacy_rule(const json& value) { return read_record(value, kPrivacyRule, ReadContext{}); }

Result<std::vector<FocusRule>> read_focus_rules_text(std::string_view text) {
    return read_text_strictly(text, [](const json& root, const ReadContext& ctx) {
        return read_list(root, kFocusRule, ctx);
    });
}

Result<std::vector<PrivacyRule>> read_rules_envelope_text(std::string_view text) {
    return read_text_strictly(text, [](const json& root, const ReadContext& ctx) -> Result<std::vector<PrivacyRule>> {
        auto envelope = read_record(root, kRulesEnvelope, ctx);
        if (!envelope) return forward_error(std::move(envelope));
        return std::move(envelope->rules);
    });
}

}  // namespace kelvara
