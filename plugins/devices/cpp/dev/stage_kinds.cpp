/*
 * Registers the record-file and file-reader kinds and the stream-flow verb during static
 * initialisation, pairing each kind with its describe function and its make_stream_stage factory.
 * stage_anchor returns 1 only when this has run and sink_anchor gives 1 too.
 */
#include "plugins/devices/cpp/dev/stage_kinds.hpp"

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "plugins/devices/cpp/dev/csv_sink.hpp"
#include "plugins/devices/cpp/dev/file_reader.hpp"
#include "plugins/devices/cpp/dev/flow_verb.hpp"
#include "plugins/devices/cpp/dev/record_sink.hpp"
#include "plugins/devices/cpp/dev/stream_stage.hpp"

namespace dev {

namespace {

const bool stage_kinds_registered = [] {
    infra::register_kind({"/stages", "record-file", &FileSink::describe, &make_stream_stage<FileSink>});
    infra::register_kind({"/stages", "file-reader", &FileReader::describe, &make_stream_stage<FileReader>});
    infra::declare_verb(stream_flow_verb);
    return true;
}();

}  // namespace

int stage_anchor() { return stage_kinds_registered && sink_anchor() == 1 ? 1 : 0; }

}  // namespace dev
