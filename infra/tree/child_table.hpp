#pragma once
// A directory's children in name order, as listings give them, with a hash index beside
// them once there are enough that the ordered search costs more than a hash: a lookup in a
// large directory then takes one hash and a probe however many children it has, where the
// ordered search walks a cache miss for each of its twenty levels at a million.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace infra {

class Node;

class ChildTable {
public:
    using Map = std::map<std::string, std::shared_ptr<Node>, std::less<>>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    ChildTable() = default;
    ChildTable(const ChildTable&) = delete;
    ChildTable& operator=(const ChildTable&) = delete;

    iterator find(std::string_view name) {
        if (!index_) return ordered_.find(name);
        auto at = index_->find(name);
        return at == index_->end() ? ordered_.end() : at->second;
    }
    const_iterator find(std::string_view name) const { return const_cast<ChildTable*>(this)->find(name); }
    bool contains(std::string_view name) const { return find(name) != ordered_.end(); }

    // Adds the child unless the name is taken.
    void emplace(std::string name, std::shared_ptr<Node> node) {
        auto [it, added] = ordered_.emplace(std::move(name), std::move(node));
        if (!added) return;
        if (index_)
            index_->emplace(std::string_view(it->first), it);
        else if (ordered_.size() >= index_from)
            make_index();
    }

    void erase(iterator it) {
        if (index_) {
            index_->erase(std::string_view(it->first));
            if (ordered_.size() <= index_until) index_.reset();
        }
        ordered_.erase(it);
    }

    std::size_t size() const noexcept { return ordered_.size(); }
    bool empty() const noexcept { return ordered_.empty(); }
    iterator end() noexcept { return ordered_.end(); }
    const_iterator begin() const noexcept { return ordered_.begin(); }
    const_iterator end() const noexcept { return ordered_.end(); }

private:
    // Built at this many children and dropped again below a quarter of it, so a directory
    // that hovers at the line does not build it over and over.
    static constexpr std::size_t index_from = 64;
    static constexpr std::size_t index_until = index_from / 4;

    void make_index() {
        index_ = std::make_unique<Index>(ordered_.size() * 2);
        for (auto it = ordered_.begin(); it != ordered_.end(); ++it) index_->emplace(std::string_view(it->first), it);
    }

    // Keys are views of the ordered map's own keys, which stay where they are while their
    // entry exists.
    using Index = std::unordered_map<std::string_view, iterator>;
    Map ordered_;
    std::unique_ptr<Index> index_;
};

}  // namespace infra
