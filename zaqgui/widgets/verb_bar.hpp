#pragma once
// A row of push buttons, one per entry of a directory (typically a device's bin), packed at
// the left. A button's text is the entry's name and its tooltip the entry's hint; a click
// hands the entry's quoted address to the console's command dispatcher, so it runs in the
// console's session with its privilege, holds and remote control. The bar watches nothing:
// rebuild brings it in line with the directory.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"

class QPushButton;

namespace zaqgui {

class VerbBar : public QWidget {
public:
    VerbBar(infra::path address, QWidget* parent = nullptr);
    ~VerbBar() override;
    VerbBar(const VerbBar&) = delete;
    VerbBar& operator=(const VerbBar&) = delete;

    // Remakes the buttons when the directory's entries differ from those they were made
    // from; unchanged entries keep the very same buttons.
    void rebuild();

    const infra::path& address() const;
    // The buttons in order.
    std::vector<QPushButton*> buttons() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace zaqgui
