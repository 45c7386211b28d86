#pragma once
// The schema's fallible results: a value or a message in the system's own voice.

#include <expected>
#include <string>
#include <utility>

namespace schema {

template <typename T>
using Result = std::expected<T, std::string>;

// Passes the error of a Result<void> up to the caller.
#define SCHEMA_TRY(expression)                                                  \
    do {                                                                        \
        if (auto schema_try_result = (expression); !schema_try_result)          \
            return std::unexpected(std::move(schema_try_result).error());       \
    } while (false)

}  // namespace schema
