#pragma once
// Keeps a time graph attached to the stream behind one of its source links: at each update
// it re-resolves the source, opens an observer reader on a stream it is not reading yet,
// drops the reader when the stream goes, and says what changed through a callback, so
// the graph tells a stream being read from nothing to read and a link whose target went.
// Every stream it opens is read from its oldest retained record.

#include <functional>
#include <memory>

#include "infra/tree/path.hpp"

namespace infra {
class Node;
class StreamReader;
}  // namespace infra

namespace zaqgui {

struct SourceFollower {
    enum State : int { nothing = 0, reading = 1, linkWithoutStream = 2, finished = 3 };

    explicit SourceFollower(infra::path source);
    ~SourceFollower();
    SourceFollower(const SourceFollower&) = delete;
    SourceFollower& operator=(const SourceFollower&) = delete;

    // Calls notify with the new state exactly when the update changed something.
    void update(const std::function<void(int)>& notify);

    infra::path source;
    infra::path target;
    std::weak_ptr<infra::Node> node;
    std::unique_ptr<infra::StreamReader> reader;
    int state = nothing;
    bool seen = false;
};

}  // namespace zaqgui
