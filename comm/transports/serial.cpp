// The serial transport: the host's serial ports, a baud control on each, a draft
// for a port typed by hand and an open verb at a rate of your choosing.
#include <optional>

#include <fmt/format.h>

#include "comm/endpoints.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "comm/transports.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"

namespace comm {
namespace transports {

namespace {

constexpr std::string_view too_long = "a port path in a connection string has at most 63 bytes";

// serial_conn answers a port it cannot write down with an empty string. Turning that into an error
// here keeps write_baud, the draft and serial_open from passing on a blank connection. Callers
// that leave out stop_bits get one stop bit.
infra::Result<std::string> port_conn(std::string_view port, std::int32_t baud, std::int32_t parity,
                                     std::int32_t stop_bits = 1) {
    SerialLine line;
    line.baud = baud;
    line.parity = parity;
    line.stop_bits = stop_bits;
    std::string conn = serial_conn(port, line);
    if (conn.empty()) return infra::fail(too_long);
    return conn;
}

// Nothing is opened or set on the port here: the answer is a new connection string, made from the
// endpoint's stored path and the rate, with parity 0 and one stop bit.
infra::Result<std::optional<std::string>> write_baud(const ControlWrite& write) {
    auto rate = INFRA_TRY(number_in_range(write.value, 50, 4000000, "a baud rate"));
    // The range check only bounds the number; one that lies inside 50 to 4000000 can still be
    // missing from the driver's own list, so both checks are needed.
    if (!is_serial_baud(rate))
        return infra::fail("{} is not one of the rates this driver sets — {}", rate, baud_choices());
    auto path = write.endpoint.info.find("path");
    if (path == write.endpoint.info.end()) return infra::fail("this endpoint has no port path");
    return std::optional<std::string>(INFRA_TRY(port_conn(path->second, rate, 0)));
}

// The field names asked for here must match the keys serial_draft fills in. A blank path is
// refused, and a blank baud goes to the number check as it is, while parity and stop bits have
// fallbacks.
infra::Result<std::string> build_serial_draft(const std::function<std::string(std::string_view)>& field) {
    std::string path = field("path");
    if (path.empty()) return infra::fail("a port path is needed");
    auto rate = INFRA_TRY(number_in_range(field("baud"), 50, 4000000, "a baud rate"));
    if (!is_serial_baud(rate)) return infra::fail("{} is not a rate this driver sets — {}", rate, baud_choices());
    std::string parity_text = field("parity"), stop_text = field("stop-bits");
    // A field left blank means no parity here and one stop bit below, the same values the draft
    // starts with.
    auto parity = INFRA_TRY(number_in_range(parity_text.empty() ? "0" : parity_text, 0, 2, "a parity"));
    auto stop_bits = INFRA_TRY(number_in_range(stop_text.empty() ? "1" : stop_text, 1, 2, "a number of stop bits"));
    return port_conn(path, rate, parity, stop_bits);
}

// A port as people give it: a host path such as /dev/ttyUSB0, /dev/pts/3 or
// /dev/serial/by-id/..., anything absolute outside this transport's own directory.
bool serial_host_port(std::string_view word) { return word.starts_with('/') && !word.starts_with("/transports/"); }

// There are three ways through. A host path skips the tree and takes the defaults for what was not
// typed; an endpoint alone opens by its address; an endpoint with a rate lends only its path, and
// the line is built again from the words. Refusals of the operands are printed and answer status
// 1, while a failed conn read or an over-long path goes out through context.error.
infra::Result<int> serial_open(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2)
        return usage(context, "usage: /transports/serial/bin/open <endpoint | port path> [baud] [parity]",
                     {fmt::format("baud defaults to 115200 — one of {}", baud_choices()),
                      "parity defaults to 0: 0 none, 1 odd, 2 even. 8 data bits, 1 stop, no flow",
                      "an endpoint without a baud opens as it stands: the manual draft's baud, parity and stop bits"});
    std::optional<infra::path> endpoint;
    std::string path;
    if (serial_host_port(words[1])) {
        path = words[1];
    } else {
        auto found = endpoint_with_conn(context, "serial", words[1]);
        if (!found) return refuse(context, found.error());
        endpoint = *found;
        // Reading `path` does two jobs: it fetches the port for a rebuilt line, and its absence
        // shows that the endpoint is not a serial one.
        auto read = infra::checked::read(context, *endpoint / "path");
        if (!read) return refuse(context, fmt::format("{}: no `path` — not a serial endpoint", endpoint->str()));
        path = *read;
        // Without a rate the endpoint opens as it stands: the draft's or the baud control's line.
        if (words.size() == 2) {
            // The text read is not used afterwards. The read is there so that an endpoint whose
            // conn cannot be read ends with that error; the open itself is given the endpoint's
            // address.
            auto conn = infra::checked::read(context, *endpoint / "conn");
            if (!conn) return context.error(conn.error());
            return answer_link(context, detail::open_connection_from(endpoint->str(), {}, &context));
        }
    }
    // These stand for a host path typed without further words; an endpoint gets this far only when
    // a rate was given.
    std::int32_t baud = 115200, parity = 0;
    if (words.size() > 2) {
        auto rate = number_in_range(words[2], 50, 4000000, "a baud rate");
        if (!rate) return refuse(context, rate.error());
        if (!is_serial_baud(*rate)) {
            // The status from refuse is dropped because the list of rates still has to follow on a
            // line of its own, hence the separate test for an output.
            refuse(context, fmt::format("{} is not one of the rates this driver sets", *rate));
            if (context.out) context.out->line(baud_choices());
            return 1;
        }
        baud = *rate;
    }
    if (words.size() > 3) {
        auto chosen = number_in_range(words[3], 0, 2, "a parity");
        if (!chosen) return refuse(context, chosen.error());
        parity = *chosen;
    }
    // No stop bits are passed, so `115200 2` after the port means 115200 baud, even parity and one
    // stop bit, whatever line the endpoint held before.
    auto conn = port_conn(path, baud, parity);
    if (!conn) return context.error(conn.error());
    // For a host path endpoint is still empty here; otherwise it names the node the port came
    // from.
    return answer_link(context, detail::open_connection_from(*conn, endpoint, &context));
}

}  // namespace

std::vector<Endpoint> serial_endpoints_of(const std::vector<SerialPort>& ports) {
    std::vector<Endpoint> out;
    for (const SerialPort& port : ports) {
        // Both separators count, so /dev/ttyUSB0 yields ttyUSB0 and \\.\COM3 yields COM3. A path
        // without either is used whole.
        std::size_t cut = port.path.find_last_of("\\/");
        std::string_view last = cut == std::string::npos ? std::string_view(port.path)
                                                         : std::string_view(port.path).substr(cut + 1);
        Endpoint endpoint;
        endpoint.name = endpoint_name(last, out.size());
        SerialLine line;
        endpoint.conn = serial_conn(port.path, line);
        endpoint.info["path"] = port.path;
        if (!port.name.empty()) endpoint.info["name"] = port.name;
        out.push_back(std::move(endpoint));
    }
    return out;
}

std::vector<Control> serial_controls(const Endpoint& endpoint) {
    // write_baud needs the same `path` entry to build its string, so an endpoint without one is
    // offered no control.
    if (!endpoint.info.contains("path")) return {};
    Control baud;
    baud.name = "baud";
    baud.value = "115200";
    baud.caption = "Baud rate";
    baud.hint = "changes this endpoint's connection string; nothing is sent to the device";
    baud.unit = "Bd";
    baud.order = 0;
    baud.write = write_baud;
    return {std::move(baud)};
}

Draft serial_draft() {
    Draft draft;
    std::string first;
    // A failed port listing must not cost the user the draft: it is logged, the path stays blank,
    // and build_serial_draft refuses until one is typed.
    try {
        auto ports = list_serial(64);
        if (!ports.empty()) first = ports.front().path;
    } catch (const std::exception& e) {
        infra::log(log_module, fmt::format("serial draft: {}", e.what()), infra::LogLevel::warning);
    }
    draft.values = {{"path", first}, {"baud", "115200"}, {"parity", "0"}, {"stop-bits", "1"}};
    draft.hints = {{"parity", "0 none, 1 odd, 2 even"}, {"stop-bits", "1 or 2"}};
    draft.build = build_serial_draft;
    return draft;
}

Transport serial_record() {
    Transport t;
    t.name = "serial";
    t.caption = "Serial ports";
    t.scan = scan_list([] { return serial_endpoints_of(list_serial(64)); });
    t.controls = serial_controls;
    t.draft = serial_draft;
    t.verbs = {{"open", "<endpoint> [baud] [parity] — open a link, at a rate of your choosing", serial_open}};
    t.meta = {{"connect.caption", "Serial"},
              {"connect.form", "port"},
              {"connect.look-right", "1"},
              {"connect.baud-choices", baud_choices()},
              {"dev.order", "2"}};
    return t;
}

}  // namespace transports

infra::Result<void> add_serial_transport() {
    INFRA_TRY(publish_transport(transports::serial_record()));
    return {};
}

}  // namespace comm
