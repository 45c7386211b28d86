#include "zaqgui/widgets/source_follower.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"

namespace zaqgui {

SourceFollower::SourceFollower(infra::path source) : source(std::move(source)) {}

SourceFollower::~SourceFollower() = default;

void SourceFollower::update(const std::function<void(int)>& notify) {
    const bool is_link = infra::is_link(source);
    infra::path now = source;
    if (is_link)
        if (auto pointed = infra::link_target(source)) now = *pointed;
    std::shared_ptr<infra::Node> stream;
    if (auto resolved = infra::resolve(source); resolved && (*resolved)->kind() == infra::NodeKind::stream)
        stream = resolved->node;
    const bool had = seen && (reader || state == linkWithoutStream);
    if (stream) {
        if (seen && node.lock() == stream) return;
        node = stream;
        // From its oldest retained record: a view opened after a capture shows its passes, and
        // a stream made anew at the address may have been filled between two updates.
        reader = stream->open(false);
        seen = true;
        target = now;
        state = reader ? reading : (had && is_link ? linkWithoutStream : nothing);
        notify(state);
        return;
    }
    // Keeps reading the node it has while the link still points where it did.
    if (reader && !node.expired() && now == target) return;
    if (seen && !reader && node.expired()) return;
    node.reset();
    seen = true;
    target = now;
    reader.reset();
    state = had && is_link ? linkWithoutStream : nothing;
    notify(state);
}

}  // namespace zaqgui
