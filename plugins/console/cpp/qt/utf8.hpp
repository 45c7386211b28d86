#pragma once
// Text crosses between the namespace (UTF-8 std::string) and Qt (QString) in the console.

#include <cstddef>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace console {

inline QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string utf8(const QString& text) {
    QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace console
