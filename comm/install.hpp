#pragma once
// Bringing the layer up in a new tree and down before the tree goes.

namespace comm {

// The start-up hook: the transport set, then the link registry, whatever became of the first.
void install();
// What the tree's teardown runs first: USB notices off, an inquiry cancelled, every link closed.
void teardown() noexcept;

}  // namespace comm
