#pragma once
// A settings store of the test's own under the program's names: what the test keeps lands in
// a temporary directory, and the names it found are back when it ends.

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

namespace tavrin_test {

class OwnSettings {
public:
    OwnSettings()
        : organisation_(QCoreApplication::organizationName()), application_(QCoreApplication::applicationName()) {
        QCoreApplication::setOrganizationName("TORVELIN");
        QCoreApplication::setApplicationName("tavrin-console");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    ~OwnSettings() {
        QCoreApplication::setOrganizationName(organisation_);
        QCoreApplication::setApplicationName(application_);
    }
    OwnSettings(const OwnSettings&) = delete;
    OwnSettings& operator=(const OwnSettings&) = delete;

    // The file a QSettings() of the program writes.
    QString file() const { return dir.path() + "/TORVELIN/tavrin-console.conf"; }

    QTemporaryDir dir;

private:
    QString organisation_;
    QString application_;
};

}  // namespace tavrin_test
