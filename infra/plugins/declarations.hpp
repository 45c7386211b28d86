#pragma once
// Declared commands, shipped files and settings, collected at static
// initialisation and published as nodes whenever a tree is built.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/setting.hpp"

namespace infra {

class MemDir;
class Node;
struct Tree;

struct ShippedFile {
    std::string_view path;
    std::string_view content;
    std::string_view usage;
    std::string_view help;
    // The content as the build compiled it for the script engine, under the name of the
    // address "/<path>"; empty where the build made none.
    std::string_view compiled{};
};

// The records are kept by reference: they must live for the rest of the process, and
// so must a shipped file's content, which its nodes read in place.
void declare_verb(const Verb& verb);
void declare_shipped_file(const ShippedFile& file);
void declare_setting(const Setting& setting);

std::vector<const Verb*> declared_verbs();
std::vector<const ShippedFile*> declared_shipped_files();
std::vector<const Setting*> declared_settings();

// The compiled form of a shipped file whose address is exactly `address` and whose content
// is exactly `text`, so that loading it is loading the text under that name; else empty.
std::string_view compiled_shipped_file(std::string_view address, std::string_view text);

// Publishes what was declared since the last pass. A declaration that cannot be
// published is skipped for good and logged; the pass then throws std::runtime_error
// naming every such declaration, after publishing all the others.
void publish_declared(Tree& tree);
// The declarations the tree could not publish, each with its reason.
std::vector<std::string> publication_failures(Tree& tree);

// Walks (and makes) directories below the base; throws std::runtime_error.
NodeRef registration_dir(const std::shared_ptr<Node>& base, const std::vector<std::string_view>& segments, bool plain);
// The first registration of a name wins; throws std::runtime_error.
void register_child(Node& dir, std::string_view name, std::shared_ptr<Node> node);
void publish_doc(Tree& tree, std::string_view name, std::string_view text);

// The tree's /bin and /doc, made as fixed directories when absent.
std::shared_ptr<MemDir> bin_dir(Tree& tree);
std::shared_ptr<MemDir> doc_dir(Tree& tree);

// Publishes what was declared since the live tree was built (after a plug-in load).
void publish_declarations();

}  // namespace infra
