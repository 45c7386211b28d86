#pragma once
// What a program that links the JQQ protocol plug-in names, so that its declarations
// are kept.

namespace jqq {

int plugin_anchor();

}  // namespace jqq
