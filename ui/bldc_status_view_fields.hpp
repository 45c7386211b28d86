#pragma once
// What the status view knows of its device's nodes between refreshes: where each field's
// address led and the field's description. A place is reused while the tree's structure
// generation stands still and a description while its node's metadata revision does, so a
// refresh reads the values and resolves nothing anew; any change of either is seen at the
// next read, exactly as a fresh walk and a fresh stat would see it.

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/structure.hpp"

namespace bldc {

class StatusFields {
public:
    // The parts of a node's Meta the table shows; empty for a node that is not there.
    struct Description {
        QString caption;
        QString hint;
        QString unit;
        std::map<std::int64_t, std::string> bits;  // from "schema.bits"
        std::string raw;                           // "schema.raw", the record child of a block
        bool hasRaw = false;
    };

    explicit StatusFields(infra::path device);
    ~StatusFields();
    StatusFields(const StatusFields&) = delete;
    StatusFields& operator=(const StatusFields&) = delete;

    // Brackets one composition of the table: within it each node is found and each value
    // read once, so the table shows one reading of every field.
    class Refresh {
    public:
        explicit Refresh(StatusFields& fields) : fields_(fields) { fields_.begin(); }
        ~Refresh() { fields_.end(); }
        Refresh(const Refresh&) = delete;
        Refresh& operator=(const Refresh&) = delete;

    private:
        StatusFields& fields_;
    };

    // The child of the status block of that name: its text ("" when missing or unreadable),
    // whether it is there, its description.
    const std::string& text(std::string_view name);
    bool exists(std::string_view name);
    const Description& describe(std::string_view name);

    // <device>/params/RotDir.
    const std::string& directionText();
    const Description& directionDescription();

    // The status block itself and the names of its children in listing order.
    const Description& statusDescription();
    const std::vector<std::string>& statusNames();

private:
    struct Entry {
        infra::path address;
        infra::KeptNode where;
        std::uint64_t placedIn = 0;  // the refresh `placed` and `text` belong to
        std::shared_ptr<infra::Node> placed;
        bool read = false;
        std::string text;
        bool described = false;
        std::uint64_t describedId = 0;  // the node the description was read from, 0 for none
        std::uint64_t describedRevision = 0;
        Description description;
    };
    enum class Under : std::uint8_t { status, elsewhere };
    enum class Children : std::uint8_t { unknown, tracked, fixed };

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    void begin();
    void end();
    Entry& field(std::string_view name);
    infra::Node* place(Entry& entry, Under under);
    // Outside a refresh the caller holds the node it was given until it is done, and the
    // entry holds nothing.
    std::shared_ptr<infra::Node> release(Entry& entry);
    const std::string& textOf(Entry& entry, Under under);
    const Description& describeEntry(Entry& entry, Under under);
    Children statusChildren(std::uint64_t generation);

    infra::path device_;
    bool bound_;  // a bound address resolves through its binding, which is not kept
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> fields_;
    // The rows ask for one field several times in a row.
    std::string_view lastName_;
    Entry* last_ = nullptr;
    std::uint64_t refresh_ = 0;  // the refresh under way, 0 outside one
    std::uint64_t refreshes_ = 0;
    std::vector<Entry*> placed_;  // the entries holding a node for this refresh
    Entry status_;
    Entry direction_;
    std::uint64_t childrenCheckedAt_ = 0;
    Children children_ = Children::unknown;
    std::uint64_t namesListedAt_ = 0;
    std::vector<std::string> names_;
};

}  // namespace bldc
