// Splitters that remember their layout in the settings store, kept in a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/gui_utils.hpp"

namespace {

TEST(PanelsSplitter, APairGivesTheSecondTheRoomAndAMovedLayoutComesBack) {
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    // setPath affects QSettings objects created after it, so it has to come before the first one
    // in this test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().remove("test/pair");
    const QString key = "test/pair";
    QByteArray moved;
    {
        QWidget parent;
        parent.resize(1200, 300);
        auto* first = new QLabel("first");
        auto* second = new QLabel("second");
        QSplitter* split = zaqgui::splitPair(&parent, first, second, key, 300);
        EXPECT_EQ(split->orientation(), Qt::Horizontal);
        EXPECT_EQ(split->widget(0), first);
        EXPECT_EQ(split->widget(1), second);
        auto* box = new QVBoxLayout(&parent);
        box->addWidget(split);
        parent.show();
        // The sizes compared below mean something only after the layout has run, which happens
        // once the window is shown.
        ASSERT_EXPOSED(&parent) << "the window was never shown";
        EXPECT_LT(split->sizes()[0], split->sizes()[1]) << "the second widget takes the extra room";
        EXPECT_TRUE(QSettings().value(key).toByteArray().isEmpty()) << "nothing is stored before a move";
        // setSizes does not emit splitterMoved, which Qt sends when a handle is dragged, so the
        // signal is emitted by hand to trigger the save. Handle 1 is the one between the two
        // widgets, here at position 500.
        split->setSizes({500, 700});
        emit split->splitterMoved(500, 1);
        // The parent and its splitter are destroyed at the end of this block, so the second pair
        // can get this layout only from the settings.
        moved = split->saveState();
        EXPECT_EQ(QSettings().value(key).toByteArray(), moved);
    }
    QWidget again;
    again.resize(1200, 300);
    QSplitter* split = zaqgui::splitPair(&again, new QLabel("a"), new QLabel("b"), key, 300);
    EXPECT_EQ(split->saveState(), moved) << "the rebuilt pair takes the moved layout";

    QSettings().setValue("test/refused", QByteArray("not a splitter state"));
    QSplitter plain;
    plain.addWidget(new QLabel("x"));
    plain.addWidget(new QLabel("y"));
    plain.setSizes({100, 200});
    const QByteArray before = plain.saveState();
    zaqgui::rememberSplitter(&plain, "test/refused");
    EXPECT_EQ(plain.saveState(), before) << "a stored state the splitter refuses is ignored";
    // setPath holds for the whole process, so the usual location is put back before the temporary
    // folder is removed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

}  // namespace
