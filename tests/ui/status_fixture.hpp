#pragma once
// A drive's status and parameter folders in a tree of the test's own, the fields its status
// table reads, and the row lookup the table's tests share.

#include <gtest/gtest.h>

#include <QString>
#include <QTableWidget>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "ui/bldc_status_view.hpp"

namespace ui_test {

class StatusFields : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "status", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "params", nullptr, true));
    }
    // A status field with its description, written anew where it is already there.
    void field(std::string_view name, std::string_view value, std::string caption = {}, std::string unit = {},
               std::string hint = {}, std::map<std::string, std::string> extra = {}) {
        const infra::path at = device / "status" / name;
        set(name, value);
        infra::Meta meta;
        meta.caption = std::move(caption);
        meta.unit = std::move(unit);
        meta.hint = std::move(hint);
        meta.extra = std::move(extra);
        ASSERT_TRUE(infra::unchecked::set_meta(at, meta)) << at.str();
    }
    void set(std::string_view name, std::string_view value) {
        const infra::path at = device / "status" / name;
        if (infra::exists(at))
            ASSERT_TRUE(infra::unchecked::write(at, value)) << at.str();
        else
            ASSERT_TRUE(infra::unchecked::mkvalue(at, value, nullptr)) << at.str();
    }
    // The row whose Field column reads the label, -1 when none does.
    static int rowOf(const ui::StatusView& view, const QString& label) {
        QTableWidget* table = view.table();
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0) && table->item(row, 0)->text() == label) return row;
        return -1;
    }

    infra::path device{"/mnt/mem/drive"};
};

}  // namespace ui_test
