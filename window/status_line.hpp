#pragma once
// The strip near the bottom of the main window: which device the window is about, what is
// in progress (the device, the console session and every running task in one bar), whether
// the console is busy, Stop, and the build.

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"

namespace window {

class StatusLine : public QWidget {
public:
    // A progress directory "/" means no bar, no BUSY and no Stop; an empty build text no
    // build label.
    StatusLine(infra::path source, std::string version, QWidget* parent, infra::path progressDir);
    ~StatusLine() override;

    // The busy marker and the progress part, now.
    void refresh();
    // refresh, at most once per 100 ms.
    void requestRefresh();
    // Finds the device again, re-aims the progress watch and shows its identity.
    void showIdentity();

    // The device's progress child; a fixed address that names nothing for no device.
    static infra::path progressNode(const infra::path& device);
    // The identity text the template makes of the device; empty for no device.
    static std::string formatIdentity(std::string_view identity, std::string_view separator, const infra::path& device);

private:
    bool finishedLongAgo(const infra::path& progress);

    class HeldWatch;
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace window
