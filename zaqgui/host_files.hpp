#pragma once
// A file the person picked on the host, as an address commands can name: the file's host
// root is hung once under /mnt/host-volumes and the file is looked up inside it.

#include <QString>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace zaqgui {

// "/fw/image.bin" is /mnt/host-volumes/2f/fw/image.bin (2f: the root "/" in hexadecimal).
infra::Result<infra::path> hostFileAddress(const QString& fileName);

}  // namespace zaqgui
