/*
 * Checks a tools/call request against the catalog's input schema and wraps what comes of it, a
 * result or an exception, in an envelope. checked_tool_call finds the tool, then applies the
 * required names, each argument's own rules and the rules that hang on the action; the first
 * breach ends the check through invalid_params. success_envelope puts the result in
 * structuredContent beside a text for the model, which model_text writes as lines for two tools
 * and as JSON otherwise. error_envelope sorts exceptions by whether they are a ToolError. The
 * readers at the end take counts and offsets out of arguments and write offsets back.
 */
#include "plugins/mcp/cpp/mcp/tool_call.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "plugins/mcp/cpp/mcp/catalog.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// Null stands for both a missing name and a holder that is not an object, so lookups can be
// chained without type checks. A member whose value is JSON null still gives a pointer, which
// points into `object` and lives no longer than it.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Every 64-bit integer fits a long double's 64-bit mantissa, so bounds compare exactly.
long double number_value(const json& number) {
    // The unsigned test has to come first: is_number_integer is true for unsigned numbers too, and
    // 2^64-1 read as int64_t would become -1.
    if (number.is_number_unsigned()) return static_cast<long double>(number.get<std::uint64_t>());
    if (number.is_number_integer()) return static_cast<long double>(number.get<std::int64_t>());
    return static_cast<long double>(number.get<double>());
}

// A property with no single type word, such as one that lists its forms in anyOf, passes here. An
// integer must be stored as one: 5 and -5 fit, 5.0 does not.
bool type_fits(const json& property, const json& value) {
    const json* type = member(property, "type");
    if (type == nullptr || !type->is_string()) return true;
    const auto& word = type->get_ref<const std::string&>();
    if (word == "string") return value.is_string();
    if (word == "integer") return value.is_number_integer();
    if (word == "array") return value.is_array();
    return true;
}

// A property of several forms ranges an integer by its integer form.
const json& integer_form(const json& property) {
    if (const json* forms = member(property, "anyOf"); forms != nullptr && forms->is_array())
        for (const json& form : *forms)
            if (const json* type = member(form, "type"); type != nullptr && *type == "integer") return form;
    return property;
}

// Both bounds are inclusive and a missing one leaves that side open: with minimum 1 and maximum
// 10, 1 and 10 pass while 0 and 11 fail. Values that are not integers pass, so the string form of
// a property is not ranged.
bool in_range(const json& given, const json& value) {
    if (!value.is_number_integer()) return true;
    const json& property = integer_form(given);
    const long double number = number_value(value);
    const json* minimum = member(property, "minimum");
    if (minimum != nullptr && minimum->is_number() && number < number_value(*minimum)) return false;
    const json* maximum = member(property, "maximum");
    return maximum == nullptr || !maximum->is_number() || number <= number_value(*maximum);
}

// Only presence counts here: an argument sent as null is not missing. The prefix tells the caller
// whether the tool itself or the chosen action asked for the name.
void check_required(const json& required, const json& arguments, const std::string& prefix) {
    if (!required.is_array()) return;
    for (const json& name : required)
        if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>()))
            invalid_params(prefix + name.get<std::string>());
}

void check_argument(const json& schema, const std::string& name, const json& value) {
    const json* properties = member(schema, "properties");
    const json* property = properties == nullptr ? nullptr : member(*properties, name.c_str());
    // This has to precede the checks below, which dereference `property`.
    if (property == nullptr) invalid_params("unknown argument: " + name);
    if (!type_fits(*property, value)) invalid_params("wrong argument type: " + name);
    if (const json* choices = member(*property, "enum"); choices != nullptr && choices->is_array()) {
        bool listed = false;
        // JSON equality respects the type, so the string "1" does not match a listed number 1.
        for (const json& choice : *choices) listed = listed || choice == value;
        if (!listed) invalid_params("unsupported argument value: " + name);
    }
    if (!in_range(*property, value)) invalid_params("argument is outside supported range: " + name);
}

// Reads one shape of conditional rule: if.properties.action names the action, then.required lists
// what it needs. With a rule for action "open" that requires "path", a call of "open" without
// "path" is refused, and any other action skips the rule. Several rules may apply to one action,
// and each is checked.
void check_action_rules(const json& schema, const json& arguments) {
    const json* rules = member(schema, "allOf");
    if (rules == nullptr || !rules->is_array()) return;
    const json* given = member(arguments, "action");
    // A missing action becomes an empty string, so it meets only a rule that names the empty
    // string.
    const std::string action = given != nullptr && given->is_string() ? given->get<std::string>() : std::string();
    for (const json& rule : *rules) {
        const json* action_rule = nullptr;
        if (const json* when = member(rule, "if"))
            if (const json* properties = member(*when, "properties")) action_rule = member(*properties, "action");
        if (action_rule == nullptr) continue;
        // The rule's action as a constant, or its choice of several.
        const json* constant = member(*action_rule, "const");
        const json* choice = member(*action_rule, "enum");
        const bool applies = (constant != nullptr && *constant == action) ||
                             (choice != nullptr && choice->is_array() &&
                              std::find(choice->begin(), choice->end(), json(action)) != choice->end());
        if (!applies) continue;
        if (const json* then = member(rule, "then"))
            if (const json* required = member(*then, "required"))
                check_required(*required, arguments, "missing action argument: ");
    }
}

json text_item(const json& result) { return json{{"text", dump_json(result)}, {"type", "text"}}; }

// A value as a line holds it: bare when it reads the same so, else quoted as JSON.
std::string line_value(const std::string& text) {
    // A line break inside a value would split its line, and outer spaces or an empty value would
    // go unseen. So `a b` stays bare, while an empty text is written as a pair of quotes. The
    // empty test comes first because front() and back() need a character.
    const bool bare = !text.empty() && text.find_first_of("\n\r\t\"") == std::string::npos && text.front() != ' ' &&
                      text.back() != ' ';
    return bare ? text : dump_json(json(text));
}

// The directory every path lies in, with its slash; "/" when they share no other.
std::string common_directory(const json& paths) {
    std::string shared;
    bool first = true;
    for (const json& each : paths) {
        const std::string& path = each.get_ref<const std::string&>();
        // For a path with no slash, rfind gives npos and npos + 1 is 0, so its directory is empty.
        const std::string directory = path.substr(0, path.rfind('/') + 1);
        if (first) {
            shared = directory;
            first = false;
            continue;
        }
        std::size_t same = 0;
        while (same < shared.size() && same < directory.size() && shared[same] == directory[same]) ++same;
        // Matching characters may stop inside a name, so the cut goes back to the last slash among
        // them. For "/a/bc/" and "/a/bd/" four characters agree, "/a/b", and the slash at index 2
        // leaves "/a/".
        shared.resize(shared.rfind('/', same == 0 ? 0 : same - 1) + 1);
    }
    return shared.empty() ? std::string("/") : shared;
}

// The answers of zaq_read_many with the path each answers, as a model reads them whole.
json named_items(const json& paths, const json& items) {
    // Pairs by index, so the caller must already have matched the two sizes.
    json named = json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& item = items[i];
        // A failed item keeps its members and gains its path; any other is put under "value", so a
        // plain string "x" read at "/a" becomes an object with path "/a" and value "x".
        json one = item.is_object() && item.contains("error") ? item : json{{"value", item}};
        one["path"] = paths[i];
        named.push_back(std::move(one));
    }
    return json{{"items", std::move(named)}};
}

// What the model reads of the answers an agent takes most of: names, and values, a line
// each; the structured answer is in structuredContent, not written out a second time. An
// answer that carries descriptions (detail asked) is written out whole, each read item
// with its path.
std::string model_text(std::string_view tool, const json& result, const json& arguments) {
    if (tool == "zaq_list") {
        std::string text;
        for (const json& entry : result.at("entries")) {
            // One entry with a node drops the lines gathered so far and gives the whole result as
            // JSON.
            if (entry.contains("node")) return dump_json(result);
            text += entry.at("name").get_ref<const std::string&>();
            if (entry.value("kind", "") == "directory") text += '/';
            if (entry.contains("caption")) text += "  " + line_value(entry.at("caption").get<std::string>());
            text += '\n';
        }
        // A null nextOffset marks the last page. The offset is written as JSON, so one held as a
        // string shows its quotes.
        if (!result.at("nextOffset").is_null()) text += "more from offset " + dump_json(result.at("nextOffset")) + "\n";
        if (text.empty()) text = "(empty)\n";
        return text;
    }
    if (tool == "zaq_read_many") {
        const json& items = result.at("items");
        const json* paths = member(arguments, "paths");
        // Without one path for each item the lines below could not name what they answer, and
        // indexing would run past the shorter array.
        if (paths == nullptr || !paths->is_array() || paths->size() != items.size()) return dump_json(result);
        const std::string directory = common_directory(*paths);
        // The shared directory is written once and cut from each path: "/a/b/x" and "/a/b/y" give
        // "in /a/b/", then lines for "x" and "y". When only "/" is shared, paths are written
        // whole.
        std::string text = directory == "/" ? std::string() : "in " + directory + "\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            const json& item = items[i];
            text += (*paths)[i].get_ref<const std::string&>().substr(directory == "/" ? 0 : directory.size());
            // Plain strings must be handled before the object forms, since at("data") throws on a
            // string.
            if (item.is_string()) {
                text += " = " + line_value(item.get_ref<const std::string&>()) + '\n';
                continue;
            }
            if (item.contains("error")) {
                text += ": " + item.at("error").at("code").get<std::string>() + ": " +
                        item.at("error").at("message").get<std::string>() + "\n";
                continue;
            }
            if (item.contains("node")) return dump_json(named_items(*paths, items));
            text += " = " + line_value(item.at("data").get<std::string>());
            if (item.contains("encoding")) text += " (" + item.at("encoding").get<std::string>() + ")";
            if (item.contains("truncated")) text += " (truncated)";
            text += '\n';
        }
        return text;
    }
    return dump_json(result);
}

}  // namespace

// Returns the error for the caller to throw. Both forms keep the default retryable of false; what
// differs is the code and the next action.
ToolError control_required(bool control_allowed, const std::string& message) {
    if (!control_allowed)
        return ToolError("control_not_offered", message + "; " + std::string(control_not_offered), "ask_the_person");
    return ToolError("control_required", message, "acquire_control");
}

// Throws a plain runtime_error, not a ToolError, which is what sends error_envelope to its general
// branch.
void operation_failed(const std::string& text) { throw std::runtime_error(valid_utf8(text)); }

ToolCall checked_tool_call(const json& params) {
    ToolCall call{required_string(params, "name"), json::object()};
    // Absent arguments leave the empty object in place, but an explicit null is present and is
    // refused.
    if (const json* arguments = member(params, "arguments")) {
        if (!arguments->is_object()) invalid_params("arguments must be an object");
        call.arguments = *arguments;
    }

    const json* tool = nullptr;
    for (const json& entry : tool_catalog()) {
        const json* name = member(entry, "name");
        if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == call.name) {
            tool = &entry;
            break;
        }
    }
    if (tool == nullptr) invalid_params("unknown tool; use tools/list");

    // A tool without an inputSchema has no known properties, so it accepts a call with no
    // arguments and refuses every argument given.
    static const json no_schema = json::object();
    const json* schema = member(*tool, "inputSchema");
    if (schema == nullptr) schema = &no_schema;
    if (const json* required = member(*schema, "required"))
        check_required(*required, call.arguments, "missing argument: ");
    for (const auto& [name, value] : call.arguments.items()) check_argument(*schema, name, value);
    // Runs last, when the action has already passed its own type and enum checks.
    check_action_rules(*schema, call.arguments);
    return call;
}

json success_envelope(std::string_view tool, json result, const json& arguments) {
    // Set before the text is built, so a text that is the whole result as JSON carries it too. The
    // result must be an object or null, as a string key on anything else throws.
    result["schemaVersion"] = 1;
    if (tool == "zaq_read" && result.value("mimeType", std::string()) == "image/png") {
        // The data is copied into the image item before it is erased, and the text is made after,
        // so the base64 field appears once.
        json image{{"data", result.at("data")}, {"mimeType", result.at("mimeType")}, {"type", "image"}};
        result.erase("data");
        json content = json::array({text_item(result), std::move(image)});
        return json{{"content", std::move(content)}, {"isError", false}, {"structuredContent", std::move(result)}};
    }
    // Built in its own statement because model_text reads `result`, which the next line moves
    // away.
    json content = json::array({json{{"text", model_text(tool, result, arguments)}, {"type", "text"}}});
    return json{{"content", std::move(content)}, {"isError", false}, {"structuredContent", std::move(result)}};
}

json error_envelope(const std::exception& error) {
    // JSON strings must be valid UTF-8, and an exception's text can hold any bytes.
    const std::string message = valid_utf8(error.what());
    json object;
    // The cast looks at the exception's dynamic type, so a ToolError caught as std::exception by
    // reference is still recognised.
    if (const auto* tool_error = dynamic_cast<const ToolError*>(&error)) {
        object = json{{"code", valid_utf8(tool_error->code)},
                      {"message", message},
                      {"nextAction", valid_utf8(tool_error->next_action)},
                      {"phase", valid_utf8(tool_error->phase)},
                      {"retryable", tool_error->retryable}};
        if (tool_error->retry_after_ms) object["retryAfterMs"] = *tool_error->retry_after_ms;
    } else {
        object = json{{"code", "operation_failed"},
                      {"message", message},
                      {"nextAction", "inspect_state"},
                      {"phase", "operation"},
                      {"retryable", false}};
    }
    return json{{"content", json::array({json{{"text", message}, {"type", "text"}}})},
                {"isError", true},
                {"structuredContent", json{{"error", std::move(object)}, {"schemaVersion", 1}}}};
}

std::uint64_t optional_count(const json& arguments, const char* name, std::uint64_t fallback, std::uint64_t most) {
    const json* value = member(arguments, name);
    if (value == nullptr) return fallback;
    // A nonnegative number is stored as unsigned when parsed but may be signed when built in code,
    // so both are read. With `most` 100, 100 passes and 101, -1, 5.0 and null are refused. An
    // unsigned value over `most` also fails the signed test below.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= most) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(value->get<std::int64_t>()) <= most)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    invalid_params(std::string(name) + " is outside the supported range");
}

std::uint64_t offset_argument(const json& arguments) {
    const json* value = member(arguments, "offset");
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        std::uint64_t offset = 0;
        bool digits = !text.empty();
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        for (char c : text) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. After 1844674407370955161, a digit 5 gives
            // exactly 2^64-1 and passes, while a 6 lowers the limit to 1844674407370955160 and is
            // refused. For a character that is not a digit, `digit` is meaningless, but the first
            // two tests settle it.
            if (c < '0' || c > '9' || offset > (most - digit) / 10) {
                digits = false;
                break;
            }
            offset = offset * 10 + digit;
        }
        if (digits) return offset;
    }
    invalid_params("offset must be a nonnegative integer or exact decimal string");
}

json offset_json(std::uint64_t offset, const json& arguments) {
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    const json* sent = member(arguments, "offset");
    // Answers in the form the caller used, and offset_argument accepts either form back. As a
    // double, 9007199254740993 would turn into 9007199254740992, hence the string from 2^53 on.
    if ((sent != nullptr && sent->is_string()) || offset >= exact_limit) return std::to_string(offset);
    return offset;
}

}  // namespace mcp
