/*
 * Turns a transport's metadata into the look and caption of its connect form, and the remembered
 * connection into a transport name and a baud rate. connectLook and transportCaption read the
 * metadata's extra entries through the same lookup. lastConnection works apart from them, on two
 * settings. Nothing is kept between calls, so a caller that wants newer values calls again.
 */
#include "zaqgui/widgets/connect_look.hpp"

#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {

namespace {

// Null means there is no entry, which a caller can tell from an entry with empty text. The pointer
// is into meta.extra, so it must not outlive that entry.
const std::string* connect_look_entry(const infra::Meta& meta, const char* key) {
    auto found = meta.extra.find(key);
    return found == meta.extra.end() ? nullptr : &found->second;
}

// Only the exact word counts: where "1" is wanted, "true" and "1 " are false, and so is a missing
// entry.
bool connect_look_is(const infra::Meta& meta, const char* key, std::string_view word) {
    const std::string* text = connect_look_entry(meta, key);
    return text && *text == word;
}

QString connect_look_text(const infra::Meta& meta, const char* key) {
    const std::string* text = connect_look_entry(meta, key);
    return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

ConnectLook connectLook(const infra::Meta& meta) {
    ConnectLook look;
    if (const std::string* columns = connect_look_entry(meta, "connect.columns")) {
        std::string_view rest = *columns;
        // Each line of the form key:caption makes one column, in the text's order. After a final
        // line feed, or a last line without one, the rest is empty and the loop ends.
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto colon = line.find(':');
            if (line.empty() || colon == std::string_view::npos) continue;
            const std::string key(infra::trim(line.substr(0, colon)));
            // Looked up by key in the whole text, so two lines with the same key make two columns
            // with the same caption.
            const std::string_view caption = infra::trim(infra::line_field(*columns, key));
            look.columns.push_back({key, toQString(caption)});
        }
    }
    look.mergedName = connect_look_is(meta, "connect.merged-name", "1");
    look.portForm = connect_look_is(meta, "connect.form", "port");
    look.addressGroup = connect_look_is(meta, "connect.address-group", "1");
    look.listCaption = connect_look_text(meta, "connect.list-caption");
    look.lookText = connect_look_text(meta, "connect.look-text");
    look.lookRight = connect_look_is(meta, "connect.look-right", "1");
    look.stretchLast = connect_look_is(meta, "connect.stretch-last", "1");
    return look;
}

QString transportCaption(const std::string& transport, const infra::Meta& meta) {
    if (const std::string* caption = connect_look_entry(meta, "connect.caption"))
        return QString::fromStdString(*caption);
    if (!meta.caption.empty()) return QString::fromStdString(meta.caption);
    return QString::fromStdString(transport);
}

infra::path probeSetting(std::string_view name) { return infra::path("/settings/probe") / name; }

LastConnection lastConnection() {
    LastConnection last;
    // Unchecked: the connection remembered in the settings, to offer it again.
    const std::string endpoint = infra::unchecked::read(infra::path("/settings/connect/last-endpoint"))
                                     .value_or(std::string());
    constexpr std::string_view transports = "/transports/";
    if (endpoint.starts_with(transports)) {
        const std::string_view rest = std::string_view(endpoint).substr(transports.size());
        // "/transports/usb/1" gives "usb"; with no slash after the name, find answers npos and
        // substr takes all that is left.
        last.transport = std::string(rest.substr(0, rest.find('/')));
    }
    const std::string connection = infra::unchecked::read(infra::path("/settings/connect/last-connection"))
                                       .value_or(std::string());
    constexpr std::string_view serial = "USRT/(";
    if (connection.size() > 5 && connection.starts_with(serial)) {
        // A port name may hold slashes, so its end is sought as ")/": in
        // "USRT/(/dev/ttyS0)/9600/8N1" the rest is "9600/8N1" and the baud rate "9600". Without
        // that pair the baud rate stays empty.
        const auto close = connection.find(")/", serial.size());
        if (close != std::string::npos) {
            const std::string_view rest = std::string_view(connection).substr(close + 2);
            last.baud = std::string(rest.substr(0, rest.find('/')));
        }
    }
    return last;
}

}  // namespace zaqgui
