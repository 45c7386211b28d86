#pragma once
// The BLDC-FOC drive's parameter window: the params block a page per loop or area, each
// page applied on its own (the drive's working parameters), and one button that applies
// every page in order and then has the drive store them with its write-params verb.

#include <QList>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QLabel;
class QTabWidget;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {
class StructForm;
}

namespace ui {

class BldcFocParams : public QWidget {
public:
    explicit BldcFocParams(const infra::path& device);
    ~BldcFocParams() override;

    // Applies the forms in order, each once the one before has had its answers, stopping at
    // the first refusal ("Not saved: …"), then hands the quoted <device>/bin/write-params to
    // the console; a line the console does not take is said as "Saving was not started: …".
    static void applyAndSave(const QList<zaqgui::StructForm*>& forms, const infra::path& device, QLabel* result);

    // Big enough for the tallest page with its Reload and Apply, within the screen.
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;

    // What one page's form shows of the block: its sections in order, and the fields of
    // those sections that belong on another page.
    struct Filter {
        std::string page;
        std::vector<std::string> sections;
        std::vector<std::string> hidden;
    };
    // The six pages' filters for the parameter block at `params`, in tab order: each page's
    // own sections, then the drive's sections (or single fields of them) placed on it.
    static std::vector<Filter> pageFilters(const infra::path& params);

private:
    static void applyFrom(QList<zaqgui::StructForm*> forms, qsizetype next, infra::path device,
                          QPointer<QLabel> result);
    zaqgui::StructForm* makePage(const infra::path& device, Filter filter, QList<zaqgui::StructForm*>& forms,
                                 QWidget*& page);

    QTabWidget* tabs_ = nullptr;
    QList<zaqgui::StructForm*> forms_;
};

infra::Result<std::shared_ptr<void>> makeBldcFocParams(const infra::NodeRef& dir, const infra::path& at,
                                                       infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace ui
