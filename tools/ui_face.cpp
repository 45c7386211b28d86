#include "tools/ui_face.hpp"

#include <charconv>
#include <map>
#include <optional>

#include <QBuffer>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtUiTools/QUiLoader>

#include "infra/plugins/deferred.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tools/ui_bounds.hpp"
#include "zaqgui/bind/binding.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/trend/time_graph_view.hpp"

// Unchecked reads (infra::unchecked::*_or): the kinds' own layouts under ctrl, read to draw a face; acting is a console
// line.

namespace tools {
namespace {

std::string ui_face_strip_breaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class Loader : public QUiLoader {
public:
    Loader(infra::path base, infra::Owner& owner) : base_(std::move(base)), owner_(owner) {}

    QWidget* createWidget(const QString& class_name, QWidget* parent, const QString& name) override {
        if (name.isEmpty()) return QUiLoader::createWidget(class_name, parent, name);
        infra::path at = base_;
        at /= name.toStdString();
        const std::string wanted = class_name.toStdString();
        if (wanted == "StructTable") return new zaqgui::StructTable(at, &owner_, parent);
        if (const std::string* kind = kind_of_class(wanted)) {
            auto made = infra::make_instance_at("/panels", *kind, at, owner_, {});
            if (!made) return nullptr;
            // The layout's sources are linked afterwards, not the instance itself.
            if (auto target = infra::link_target(*made / "src" / "0"); target && *target == *made)
                // Unchecked: the face publishes and wires its own nodes; a person acts through the console.
                (void)infra::unchecked::rm(*made / "src" / "0");
            zaqgui::NodePanel* panel = zaqgui::findPanel(*made);
            QWidget* widget = panel ? panel->widget() : nullptr;
            if (widget) widget->setParent(parent);
            return widget;
        }
        if (wanted == "TimeGraphView") return new zaqgui::TimeGraphView(at, owner_, parent);
        return QUiLoader::createWidget(class_name, parent, name);
    }

    // Qt's builder goes on with a layout it could not make and crashes: it gets a stand-in,
    // and the document is refused once loaded.
    QLayout* createLayout(const QString& class_name, QObject* parent, const QString& name) override {
        if (QLayout* made = QUiLoader::createLayout(class_name, parent, name)) return made;
        if (refusal_.isEmpty()) refusal_ = QStringLiteral("there is no layout class \"%1\"").arg(class_name);
        return QUiLoader::createLayout(QStringLiteral("QGridLayout"), parent, name);
    }
    const QString& refusal() const { return refusal_; }

private:
    // The /panels kind that declares the class, the first registered; the kinds' ui-class
    // nodes are read once per document, not once per widget.
    const std::string* kind_of_class(const std::string& class_name) {
        if (!kinds_by_class_) {
            kinds_by_class_.emplace();
            for (const infra::KindInfo& kind : infra::registered_kinds()) {
                if (kind.catalog != "/panels") continue;
                // Unchecked: the kinds' own registrations, read to describe them.
                if (auto declared = infra::unchecked::read(infra::kind_path(kind) / "ui-class"))
                    kinds_by_class_->emplace(std::move(*declared), kind.name);
            }
        }
        const auto found = kinds_by_class_->find(class_name);
        return found == kinds_by_class_->end() ? nullptr : &found->second;
    }

    QString refusal_;
    std::optional<std::map<std::string, std::string>> kinds_by_class_;
    infra::path base_;
    infra::Owner& owner_;
};

class UiPanel : public QWidget {
public:
    explicit UiPanel(infra::path address) : address_(std::move(address)), layout_(new QVBoxLayout(this)) {
        layout_->setContentsMargins(0, 0, 0, 0);
        // Structure: a page written to ctrl/ui replaces every widget of the face.
        auto* watcher = new infra::qt::Watcher(address_ / "ctrl" / "ui", this);
        QObject::connect(watcher, &infra::qt::Watcher::changed, this, [this] { load(); });
        load();
    }
    ~UiPanel() override {
        delete content_;
        owner_.reset();
    }

    void load() {
        delete content_;
        content_ = nullptr;
        owner_.reset();  // withdraws the last layout's nodes before the new one makes its own

        const infra::path ui = address_ / "ctrl" / "ui";
        const std::string text = infra::unchecked::text_or(ui, "");
        std::string xml = !text.empty() && text.front() == '<' ? text : std::string();
        if (!text.empty() && text.front() != '<') {
            if (auto found = infra::resolve(infra::path(text))) {
                auto read = readLayout(*found->node);
                if (!read) {
                    show_message(
                        QStringLiteral("That .ui could not be loaded: %1").arg(QString::fromStdString(read.error())));
                    return;
                }
                xml = std::move(*read);
            }
        }
        if (xml.empty()) {
            show_message(QStringLiteral("No layout. Write a Qt Designer .ui into %1, or an address to read one from.")
                             .arg(QString::fromStdString(ui.str())));
            return;
        }
        UiLimits limits;
        if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
            limits.screen = screen->virtualSize();
        auto bounded = boundedUi(xml, limits);
        if (!bounded) {
            show_message(
                QStringLiteral("That .ui could not be loaded: %1").arg(QString::fromStdString(bounded.error())));
            return;
        }
        QByteArray bytes = std::move(*bounded);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        owner_ = std::make_unique<infra::Owner>(address_.str() + " layout");
        // Scrolled, so that however much room the layout's widgets ask for together, the
        // window never grows past the screen for it.
        auto* page = new QScrollArea(this);
        page->setFrameShape(QFrame::NoFrame);
        page->setWidgetResizable(true);
        auto* inner = new QWidget;
        page->setWidget(inner);
        auto* rows = new QVBoxLayout(inner);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        Loader loader(address_, *owner_);
        // Designer's plug-ins make widgets the bounds know nothing of (Qt Quick's runs the QML
        // a source names): a .ui gets Qt's own widgets and the program's.
        loader.clearPluginPaths();
        QWidget* root = loader.load(&buffer, inner);
        if (root && !loader.refusal().isEmpty()) {
            delete page;
            owner_.reset();
            show_message(QStringLiteral("That .ui could not be loaded: %1").arg(loader.refusal()));
            return;
        }
        if (!root) {
            delete page;
            owner_.reset();
            show_message(QStringLiteral("That .ui could not be loaded: %1").arg(loader.errorString()));
            return;
        }
        rows->addWidget(root);
        for (QSplitter* splitter : root->findChildren<QSplitter*>()) apply_splitter(splitter);
        content_ = page;
        layout_->addWidget(page);
        // A layout's widgets are linked by a script after the face opens: until then they
        // show, greyed, what they wait for.
        for (QWidget* widget : root->findChildren<QWidget*>())
            if (!widget->property("node").toString().isEmpty()) widget->setProperty(zaqgui::bind::waits_property, true);
        zaqgui::bind::sweep(root, address_, *owner_);
    }

private:
    // The message may quote the document: it is plain text, cut, and as wide as the face is
    // given, so a quoted word no line breaks cannot widen the face past the screen.
    void show_message(QString text) {
        constexpr qsizetype most = 400;
        if (text.size() > most) text = text.left(most) + QStringLiteral("…");
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        content_ = label;
        layout_->addWidget(label);
    }

    static void apply_splitter(QSplitter* splitter) {
        const std::vector<int> parsed = splitterSizes(splitter->property("splitter-sizes").toString().toStdString());
        const QList<int> sizes(parsed.begin(), parsed.end());
        if (sizes.size() == splitter->count()) splitter->setSizes(sizes);
        const QString key = splitter->property("splitter-state").toString();
        if (!key.isEmpty()) zaqgui::rememberSplitter(splitter, key);
    }

    infra::path address_;
    QVBoxLayout* layout_;
    QPointer<QWidget> content_;
    std::unique_ptr<infra::Owner> owner_;
};

class UiFace : public zaqgui::NodePanel {
public:
    UiFace(const infra::path& at, infra::Owner& owner) : zaqgui::NodePanel(at, &owner) {
        std::string text;
        if (!kind().is_root()) text = infra::unchecked::text_or(kind() / "ui", "");
        if (text.empty()) {
            const std::string about = this->about().str();
            if (about.size() >= 3 && about.ends_with(".ui")) text = about;
        }
        text = ui_face_strip_breaks(std::move(text));
        // Unchecked: the face publishes and wires its own nodes; a person acts through the console.
        (void)infra::unchecked::mkdir(at / "ctrl", &owner);
        if (!infra::exists(at / "ctrl" / "ui")) (void)infra::unchecked::mkvalue(at / "ctrl" / "ui", text, &owner);
        infra::Meta meta;
        meta.caption = "Layout";
        meta.hint = "a Qt Designer .ui, or the address of a node holding one";
        meta.section = "panels";
        (void)infra::unchecked::set_meta(at / "ctrl" / "ui", std::move(meta));
        setWidget(new UiPanel(at));
    }
};

}  // namespace

std::vector<int> splitterSizes(std::string_view text) {
    std::vector<int> sizes;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        int value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error == std::errc() && end == part.data() + part.size() && !part.empty() && value >= 0)
            sizes.push_back(value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return sizes;
}

infra::Result<std::shared_ptr<void>> makeUiFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&] { return std::make_shared<UiFace>(at, owner); });
}

namespace {

[[maybe_unused]] const bool uiface_provided = (infra::provide("tools/ui", &makeUiFace), true);

}  // namespace

}  // namespace tools
