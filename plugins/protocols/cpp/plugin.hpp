#pragma once
// What a program that links the protocol channels and the Modbus plug-in names, so that
// their declarations are kept.

namespace protocol {

int plugin_anchor();

}  // namespace protocol
