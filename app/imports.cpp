/*
 * Extends the namespace from what lies beside the executable. load_imports is the way in:
 * run_imports first loads the libraries in plugins, then finds the packages under imports, orders
 * them so that requirements come first, and gathers resource files into one map keyed by target
 * address, where a later source replaces an earlier one. Package libraries load next, in that same
 * order, and the gathered files are published last. The helpers report trouble by throwing, and
 * load_imports turns the exception into an error result. Files are thus read and checked before a
 * package library runs, but written only after those libraries have loaded.
 */
#include "app/imports.hpp"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "infra/exec/command_line.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view plugin_extension = ".so";
constexpr std::string_view plugins_key = "plugins-linux";

std::string utf8(const fs::path& p) { return p.string(); }

// The words of a manifest line, split the way a command line is.
std::vector<std::string> manifest_words(const ImportPackage& package, std::string_view key) {
    return infra::must(infra::split_command_line(infra::line_field(package.manifest, key)));
}

// Looks at the entry itself and not at what a link points to. A dangling link named plugins
// therefore counts as present, and run_imports goes on to refuse it as no directory instead of
// passing it over.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<fs::path> plugin_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code type_error;
        if (entry.is_regular_file(type_error) && entry.path().extension() == plugin_extension) {
            files.push_back(entry.path());
        }
    }
    if (ec) throw std::runtime_error(fmt::format("{}: cannot list plugins: {}", utf8(dir), ec.message()));
    // Directory order is unspecified; sorting makes the libraries load in the same order at each
    // start.
    std::sort(files.begin(), files.end());
    return files;
}

// Packages under `imports`, keyed by name; every other entry refuses the start.
std::map<std::string, ImportPackage> find_packages(const fs::path& imports) {
    std::map<std::string, ImportPackage> packages;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(imports, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "namespace" || name.starts_with('.')) continue;
        std::error_code type_error;
        if (entry.is_directory(type_error) && !entry.is_symlink(type_error)) {
            const fs::path manifest = entry.path() / "package";
            ImportPackage package{name, entry.path(), exists_no_follow(manifest) ? read_import(manifest) : "",
                                  ImportVisit::unvisited};
            packages.emplace(name, std::move(package));
            continue;
        }
        throw std::runtime_error(
            fmt::format("{}: use an unpacked package directory; ZIP packages are not implemented", utf8(entry.path())));
    }
    if (ec) throw std::runtime_error(fmt::format("{}: cannot list imports: {}", utf8(imports), ec.message()));
    return packages;
}

// Depth-first walk that appends a name after the names it requires. With a requiring b, visiting a
// marks it visiting, recurses into b, appends b and then a. Reaching a package marked visiting
// means the walk came back to its own path, a cycle; one marked done is in the order already and
// is passed over, so a shared requirement appears once.
void visit(std::map<std::string, ImportPackage>& packages, const std::string& name, std::vector<std::string>& order) {
    const auto found = packages.find(name);
    if (found == packages.end()) throw std::runtime_error(name + ": missing required import package");
    ImportPackage& package = found->second;
    if (package.state == ImportVisit::done) return;
    if (package.state == ImportVisit::visiting) throw std::runtime_error(name + ": cyclic import dependencies");
    package.state = ImportVisit::visiting;
    for (const std::string& required : manifest_words(package, "requires")) {
        visit(packages, required, order);
    }
    package.state = ImportVisit::done;
    order.push_back(name);
}

// The root itself passes. The listed roots count only as first segment, live counts anywhere and
// kind only at the end: /mnt/x, /a/live/b and /a/kind are refused, while /kind/a passes.
bool refused_target(const infra::path& target) {
    const auto segments = target.segments();
    if (segments.empty()) return false;
    static constexpr std::string_view live_roots[] = {"mnt", "tty", "tasks", "settings", "imports"};
    for (const auto root : live_roots) {
        if (segments.front() == root) return true;
    }
    for (const auto segment : segments) {
        if (segment == "live") return true;
    }
    return segments.back() == "kind";
}

void load_package_plugins(const ImportPackage& package, const infra::path& state, const PluginLoader& load_plugin) {
    for (const std::string& word : manifest_words(package, plugins_key)) {
        const fs::path relative(word);
        if (word.empty() || relative.has_root_name() || relative.has_root_directory()) {
            throw std::runtime_error(package.name + ": plugin path must be relative to the package");
        }
        for (const auto& component : relative) {
            if (component == "..") throw std::runtime_error(package.name + ": plugin path escapes its package");
        }
        // The state is set to failed before must raises the error, so the tree still tells which
        // package stopped the load.
        if (auto loaded = load_plugin(utf8(package.directory / relative)); !loaded) {
            (void)infra::unchecked::write(state, "failed");
            infra::must(loaded);
        }
    }
}

void publish_file(const std::string& target_text, const ImportFile& file) {
    const infra::path target(target_text);
    infra::must(infra::unchecked::mkdirp(target.parent(), nullptr, true));
    // An address already taken keeps its node and gets new content; a free one gets a new node, a
    // script when its parent folder is called bin and a plain value otherwise.
    auto found = infra::must(infra::try_resolve(target));
    if (!found) {
        std::shared_ptr<infra::Node> node;
        if (target.parent().name() == "bin") {
            node = std::make_shared<infra::ScriptValue>(file.content);
        } else {
            node = std::make_shared<infra::MemValue>(file.content);
        }
        node->set_kept(infra::Kept::content);
        infra::must(infra::unchecked::insert(target, std::move(node), nullptr));
    } else {
        infra::Node& node = **found;

        // Tested before the write: a node that is no value, or whose value is a verb, must not be
        // overwritten by file text.
        if (node.kind() != infra::NodeKind::value || node.exec_kind() == infra::ExecKind::verb) {
            throw std::runtime_error(target_text + ": import cannot replace this native node");
        }
        infra::must(node.write(file.content));
        node.set_kept(infra::Kept::content);
    }
    const infra::path record = infra::path("/imports/files") / infra::next_instance_name();
    infra::must(infra::unchecked::mkdirp(record, nullptr, false));
    infra::must(infra::unchecked::mkvalue(record / "target", target_text, nullptr));
    infra::must(infra::unchecked::mkvalue(record / "source", utf8(file.source), nullptr));
    infra::must(infra::unchecked::mkvalue(record / "package", file.label, nullptr));
}

void run_imports(const fs::path& exe_dir, const PluginLoader& load_plugin) {
    const fs::path plugins = exe_dir / "plugins";
    if (exists_no_follow(plugins)) {
        if (!fs::is_directory(plugins)) throw std::runtime_error(utf8(plugins) + ": expected a plugin directory");
        for (const fs::path& library : plugin_files(plugins)) {
            infra::must(load_plugin(utf8(library)));
        }
    }

    const fs::path imports = exe_dir / "imports";
    std::map<std::string, ImportPackage> packages;
    if (exists_no_follow(imports)) {
        if (!fs::is_directory(imports)) throw std::runtime_error(utf8(imports) + ": expected a directory");
        packages = find_packages(imports);
    }
    const std::vector<std::string> order = import_load_order(packages);

    // The map keeps one file per address and the last collected wins. If a package and its
    // requirement both hold bin/x, the requiring package's file stays, because it comes later in
    // the order; the same file in the local namespace tree replaces both.
    ImportFiles files;
    for (const std::string& name : order) {
        const ImportPackage& package = packages.at(name);
        collect_import_files(package.directory / "namespace", "/", package.name, files);
    }
    collect_import_files(exe_dir / "scripts", "/scripts/", "legacy-scripts", files);
    collect_import_files(imports / "namespace", "/", "local", files);

    infra::must(infra::unchecked::mkdirp("/imports/packages", nullptr, true));
    infra::must(infra::unchecked::mkdirp("/imports/files", nullptr, true));

    for (const std::string& name : order) {
        const ImportPackage& package = packages.at(name);
        const infra::path dir = infra::path("/imports/packages") / name;
        infra::must(infra::unchecked::mkdirp(dir, nullptr, false));
        infra::must(infra::unchecked::mkvalue(dir / "source", utf8(package.directory), nullptr));
        infra::must(infra::unchecked::mkvalue(dir / "state", "loading", nullptr));
        load_package_plugins(package, dir / "state", load_plugin);
        infra::must(infra::unchecked::write(dir / "state", "loaded"));
    }

    // Published after the package libraries, so publish_file meets any nodes those libraries have
    // put in the tree, and writes into a value or refuses a verb.
    for (const auto& [target, file] : files) publish_file(target, file);

    if (!order.empty() || !files.empty()) {
        infra::log_info("imports", fmt::format("Loaded {} packages and {} resources", order.size(), files.size()));
    }
}

}  // namespace

infra::Result<fs::path> executable_directory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) {
        return infra::fail("cannot determine the executable directory for startup imports");
    }
    return exe.parent_path();
}

std::string read_import(const fs::path& file) {
    std::error_code ec;
    std::ifstream in;
    // Opening a folder as a stream can succeed on Linux and fail only when read, so folders are
    // kept out beforehand and get the cannot read message.
    if (!fs::is_directory(file, ec)) in.open(file, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot read import: " + utf8(file));
    std::ostringstream content;
    try {
        content << in.rdbuf();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot finish reading import: " + utf8(file));
    }
    // The input stream is tested, not content: copying an empty file sets the fail bit on content,
    // though the empty string is the right answer.
    if (in.bad()) throw std::runtime_error("cannot finish reading import: " + utf8(file));
    return std::move(content).str();
}

void collect_import_files(const fs::path& dir, std::string_view prefix, std::string_view label, ImportFiles& files) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    // A missing folder adds nothing, which lets run_imports name the scripts and namespace folders
    // without looking for them first.
    if (ec || status.type() == fs::file_type::not_found) return;
    if (status.type() == fs::file_type::symlink) {
        throw std::runtime_error(utf8(dir) + ": import symbolic links are not supported; copy the resource");
    }
    if (status.type() != fs::file_type::directory) throw std::runtime_error(utf8(dir) + ": expected a directory");

    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // Tested before the hidden names are dropped, so even a link inside a dotted folder stops
        // the start.
        if (entry.is_symlink(type_error)) {
            throw std::runtime_error(utf8(entry.path()) +
                                     ": import symbolic links are not supported; copy the resource");
        }
        if (!entry.is_regular_file(type_error)) continue;
        // From dir/bin/x with prefix / this makes /bin/x. One component with a leading dot hides
        // the file, so .git/config is left out.
        const fs::path relative = entry.path().lexically_relative(dir);
        bool hidden = false;
        std::string joined;
        for (const auto& component : relative) {
            const std::string part = component.string();
            if (part.starts_with('.')) hidden = true;
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        if (hidden) continue;
        const infra::path target(std::string(prefix) + joined);
        if (refused_target(target)) {
            throw std::runtime_error(target.str() + ": import static resources, not live objects or settings");
        }
        files[target.str()] = ImportFile{entry.path(), read_import(entry.path()), std::string(label)};
    }
    // A failed step also ends the loop, so it is told from a normal end here.
    if (ec) throw std::runtime_error(fmt::format("{}: cannot walk imports: {}", utf8(dir), ec.message()));
}

// Roots are taken in the map's name order, which makes the result repeatable. The walk leaves its
// marks in packages: a second call with the same map would answer an empty list.
std::vector<std::string> import_load_order(std::map<std::string, ImportPackage>& packages) {
    std::vector<std::string> order;
    for (const auto& [name, package] : packages) visit(packages, name, order);
    return order;
}

infra::Result<void> load_imports(const fs::path& exe_dir, const PluginLoader& load_plugin) {
    try {
        run_imports(exe_dir, load_plugin);
        return {};
    } catch (const std::exception& failure) {
        return infra::fail(failure.what());
    }
}

}  // namespace app
