#pragma once
// What the status view knows of its device's nodes between refreshes: where each field's
// address led and the field's description. A place is reused while the tree's structure
// generation stands still and a description while its node's metadata revision does, so a
// refresh reads the values and resolves nothing anew; any change of either is seen at the
// next read, exactly as a fresh walk and a fresh stat would see it.
//
// A device block is read once a refresh, as one record, and each field's text decoded from
// that record (again only where the field's bytes moved). A composition says which fields
// it showed on lines of their own and which it used for anything else; the next refresh can
// then tell that only the former moved, and the table patch just their lines.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/structure.hpp"

namespace dev {
class StructNode;
}

namespace ui {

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

    // Reads made while one is held are for the line of that field alone.
    class Plain {
    public:
        explicit Plain(StatusFields& fields) : fields_(fields) { fields_.plain_ = true; }
        ~Plain() { fields_.plain_ = false; }
        Plain(const Plain&) = delete;
        Plain& operator=(const Plain&) = delete;

    private:
        StatusFields& fields_;
    };
    // A whole composition starts: nothing it reads is known to be on a line of its own yet.
    void composeWhole();
    // The field's line is row `row` of the composition under way; read under Plain.
    void markLine(std::string_view name, int row);
    // At the end of a whole composition: what it read stands for the next refresh to
    // compare with. Nothing is kept when the tree moved while it read.
    void remember();
    // At the start of a refresh, after a composition was remembered: the lines (field
    // name, row) of the fields that moved when nothing else the composition read did, so
    // that patching those lines gives the table a whole composition would; none when the
    // table must be composed whole.
    struct Line {
        std::string_view name;
        int row;
    };
    std::optional<std::vector<Line>> movedLines();
    // The moved lines are patched: the record read now is the one to compare with next.
    void rememberPatched();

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
        // A block field's text stands for these bytes of the record it was decoded from.
        bool decoded = false;
        std::string decodedFrom;
        // In the remembered composition: read for anything but its own line, and its line.
        bool feeds = false;
        int line = -1;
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

    // The block's record as this refresh read it (`block` null when the status is no block).
    struct Record {
        const dev::StructNode* block = nullptr;
        std::uint64_t blockId = 0;
        bool filled = false;
        std::uint64_t reported = 0;
        std::vector<std::byte> data;
    };
    bool decodeFromRecord(Entry& entry, const infra::Node& node);
    bool plain_ = false;
    Record record_;
    // The remembered composition's reading.
    bool remembered_ = false;
    std::uint64_t rememberedGeneration_ = 0;
    std::uint64_t generationAtBegin_ = 0;
    Record rememberedRecord_;
    std::vector<std::uint64_t> rememberedRevisions_;  // the block's, then each field's
    std::string rememberedDirection_;
    std::uint64_t rememberedDirectionId_ = 0;
    std::uint64_t rememberedDirectionRevision_ = 0;
};

}  // namespace ui
