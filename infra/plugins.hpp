#pragma once
// Publication of plug-ins and kind catalogs, and the process-wide instance names.

#include <string>

namespace infra {

// Makes /plugins and publishes one directory per registered plug-in.
void publish_plugins();
// Publishes the catalog root of every registered kind.
void publish_kind_roots();
// "0", "1", ...: never handed out twice in one run.
std::string next_instance_name();

}  // namespace infra
