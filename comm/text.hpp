#pragma once
// The pure text rules of the link layer: connection-string fields, the words a
// person reads for a target, node names for found labels, numbers in a range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"

namespace comm {

// "'{}' is not a number" unless the whole text is an optional "-" and decimal digits
// that fit 32 signed bits; "{} must be between {} and {} — {} is not" outside the range.
infra::Result<std::int32_t> number_in_range(std::string_view text, std::int32_t low, std::int32_t high,
                                            std::string_view name);

// A label made safe as one node name: letters, digits, "-", "." and "_" stay, every
// other byte is "%XX"; "." and ".." are escaped whole; an empty label is "%empty<index>".
std::string endpoint_name(std::string_view label, std::size_t index);

// The label endpoint_name was made from; nothing for a text it cannot have made.
std::optional<std::string> decode_endpoint_name(std::string_view name);

// The value of one hexadecimal digit, or -1.
int hex_digit(char c) noexcept;

// A BLTH string with "*" in its PIN field; every other text unchanged.
std::string mask_pin(std::string_view conn);

// True for a dotted IPv4 address of four decimal parts 0..255.
bool is_ipv4(std::string_view text);
// True for an address in 127.0.0.0/8.
bool is_loopback(std::string_view text);

namespace detail {

// Fields of a connection string split on "/", a field in parentheses taken whole.
std::vector<std::string> split_fields(std::string_view conn);
// The other end as a person names it.
std::string describe_target(std::string_view conn);
// "usb", "serial", "net", "listen", "multicast", "broadcast", "bluetooth" by the tag.
std::string transport_of(std::string_view conn);
// The receive buffer a link opens with: 65536 when a NETW string asks for a socket buffer.
int receive_size(std::string_view conn);
// What is wrong with a connection string the transport library refuses, naming the
// field and the form it takes; empty when the library takes it.
std::string conn_fault(std::string_view conn);

}  // namespace detail
}  // namespace comm
