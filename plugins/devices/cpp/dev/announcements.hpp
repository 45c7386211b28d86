#pragma once
// Value-change events of a block, prepared under its mutex and delivered after its locks
// are released. Work nobody takes is skipped: an event only for a node with a watcher of
// value changes, its text only when one of them wants values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dev {

class FieldNode;
class RawBlockNode;

class Announcements {
public:
    // The field's value record; the block's mutex is held. The caller keeps the node alive
    // until delivery.
    void field(FieldNode& node);
    // The record bytes as the raw node's event; the block's mutex is held.
    void raw(std::shared_ptr<RawBlockNode> node, std::span<const std::byte> bytes, std::uint64_t revision);
    // With no lock of the block held.
    void deliver() {
        if (!fields_.empty() || raw_) deliver_prepared();
    }

private:
    void deliver_prepared();

    struct Prepared {
        FieldNode* node;
        std::string text;
        std::uint64_t revision;
    };
    std::vector<Prepared> fields_;
    std::shared_ptr<RawBlockNode> raw_;
    std::string raw_text_;
    std::uint64_t raw_revision_ = 0;
};

}  // namespace dev
