#pragma once
// The generic maker of a kind: builds the object a kind's instance holds from the
// instance's bound address, its owner and the words it was made with, and brings
// its nodes up when it has a publish step. A std::exception becomes the error text.

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

template <typename T>
Result<std::shared_ptr<void>> make_kind(const NodeRef& node, const path& at, Owner& owner,
                                        const std::vector<std::string>& words) {
    try {
        path bound = bind(at, node);
        std::shared_ptr<T> object;
        if constexpr (std::constructible_from<T, const path&, Owner&, const std::vector<std::string>&>)
            object = std::make_shared<T>(bound, owner, words);
        else
            object = std::make_shared<T>(bound, owner);
        if constexpr (requires(T & t) { t.publish(); }) object->publish();
        return std::shared_ptr<void>(std::move(object));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace infra
