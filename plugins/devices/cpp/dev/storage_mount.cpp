// /dev/bin/mkfiles: an instrument's own storage hung as nodes under its device.
#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/storage.hpp"
#include "plugins/devices/cpp/dev/store.hpp"

namespace dev {

namespace {

const std::string_view mkfiles_help =
    "/dev/bin/mkfiles <at> <kind>\n"
    "\n"
    "The instrument's OWN STORAGE as nodes: a directory per volume, a node per file, and reading one\n"
    "fetches it over the wire. So\n"
    "\n"
    "    cp /dev/current/fs/0:/params/gpp.bin /mnt/os/tmp/\n"
    "\n"
    "is a download and looks like a copy, which is the whole point.\n"
    "\n"
    "<kind> is which transfer this instrument speaks, and the profile knows, because it is the one\n"
    "that read the protocol; with no arguments this lists the kinds the build has.\n"
    "\n"
    "IT IS `is_wire`, so a recursive walk of the tree steps OVER it: something that would fetch every\n"
    "file off an instrument because somebody typed a recursive listing of the root is not a listing.\n"
    "A person opens the card explicitly (\"panel browse <dev>/fs\").\n";

// Reports a refusal as text and exit status 1, not as a failed Result.
int storage_mount_refused(const infra::Out& out, std::string_view text) {
    out.error(text);
    return 1;
}

void list_kinds(const infra::Out& out, std::vector<std::string> kinds) {
    for (const auto& kind : kinds) out.line(kind);
}

// Runs its checks before it changes the tree: the place must be free, the kind known and the
// session allowed to create there. Only then is the storage root hung and described.
infra::Result<int> mkfiles(infra::ExecContext& context, const std::vector<std::string>& words) {
    const infra::Out& out = *context.out;
    // The first word is the command itself, so two arguments make three words. With fewer, the
    // usage and the known kinds are printed and the status is 1.
    if (words.size() < 3) {
        out.error("usage: /dev/bin/mkfiles <at> <kind>");
        out.line("`<at>` is where the storage goes, conventionally /dev/live/<gid>/fs");
        auto kinds = file_store_kinds();
        if (kinds.empty()) out.line("this build knows no storage kinds — a family registers one beside its device");
        list_kinds(out, std::move(kinds));
        return 1;
    }
    // A relative place counts from the session's directory: "fs" in /dev/live/x means
    // /dev/live/x/fs.
    const infra::path at = infra::resolve_against(infra::path(words[1]), infra::path(*context.cwd));
    const std::string& kind = words[2];
    // Asked before the store is made, so a second call for the same place never runs the factory.
    if (infra::exists(at))
        return storage_mount_refused(out, fmt::format("{}: already there", infra::printable(at.str())));
    // The parent of the place is handed to the factory as the device: for /dev/live/x/fs that is
    // /dev/live/x.
    auto store = make_file_store(kind, at.parent());
    if (!store) {
        out.error(fmt::format("{}: no such storage kind", infra::printable(kind)));
        list_kinds(out, file_store_kinds());
        return 1;
    }
    // Unchecked: insert skips a directory's refusals, so the session's right to create there is asked first.
    if (auto parent = infra::checked::parent_for_create(context, at); !parent)
        return storage_mount_refused(out, parent.error());
    // The store moves into the root node, and the nodes below share it from there.
    if (auto hung = infra::unchecked::insert(at, make_storage_root(std::move(store)), nullptr); !hung)
        return storage_mount_refused(out, hung.error());

    // Unchecked: the description of the storage root hung just above.
    infra::Meta meta = infra::unchecked::stat(at);
    // Changes the metadata just read, so fields not named here keep their values. A failure to
    // store it is ignored, and the storage stays mounted.
    meta.caption = "Files on the instrument";
    meta.hint = "the device's own storage — `ls` lists a directory, `cat` downloads a file";
    meta.extra["dev.files"] = kind;
    (void)infra::unchecked::set_meta(at, std::move(meta));
    return context.answer(at);
}

// Hands the command and its help to the layer during static initialisation. Nothing reads the
// flag, hence the attribute.
[[maybe_unused]] const bool storage_mount_registered = [] {
    set_mkfiles(&mkfiles, mkfiles_help);
    return true;
}();

}  // namespace

}  // namespace dev
