#pragma once
// What the "Connect to device" dialog reads from a transport: how its endpoint list and
// settings form look (the "connect." entries of its metadata), the caption it goes by,
// where the probe settings live, and which transport and baud rate were used last.

#include <QString>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"

namespace zaqgui {

struct ConnectColumn {
    std::string key;
    QString caption;
};

struct ConnectLook {
    std::vector<ConnectColumn> columns;
    bool mergedName = false;
    bool portForm = false;
    bool addressGroup = false;
    QString listCaption;
    QString lookText;
    bool lookRight = false;
    bool stretchLast = false;
    int order = 50;                                // filled by the dialog
    std::map<std::string, QString> fieldCaptions;  // filled by the dialog
};

ConnectLook connectLook(const infra::Meta& meta);

struct LastConnection {
    std::string transport;
    std::string baud;
};

// "connect.caption" even when empty, else the metadata's caption, else the name.
QString transportCaption(const std::string& transport, const infra::Meta& meta);
infra::path probeSetting(std::string_view name);
LastConnection lastConnection();

}  // namespace zaqgui
