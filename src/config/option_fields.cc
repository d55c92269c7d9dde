// option_fields.cc - the option vocabulary as a table, and finding an
// option in it by name.
//
// Interface (config_internal.h): kOptionFields, kOptionFieldCount,
// find_option_field.  Diagnostics: none.
#include <cstring>

#include "config/config_internal.h"

namespace vorl::config {
namespace {

template <class T>
constexpr int64_t int_of(T v) {
    if constexpr (std::is_arithmetic_v<T>)
        return static_cast<int64_t>(v);
    else
        return 0;
}
template <class T>
constexpr double real_of(T v) {
    if constexpr (std::is_arithmetic_v<T>)
        return static_cast<double>(v);
    else
        return 0;
}
template <class T>
constexpr const char *text_of(T v) {
    if constexpr (std::is_arithmetic_v<T>)
        return nullptr;
    else
        return v;
}

}  // namespace

const option_field kOptionFields[] = {
#define VORL_OPTION(NAME, KIND, FIELD, DEFAULT, LOW, HIGH)                                            \
    {#NAME,          option_kind::KIND, offsetof(mm_master_record, FIELD), int_of(DEFAULT), real_of(DEFAULT), \
     text_of(DEFAULT), LOW,              HIGH},
#include "config/option_fields.def"
};

const size_t kOptionFieldCount = sizeof(kOptionFields) / sizeof(kOptionFields[0]);

const option_field *find_option_field(std::string_view name) {
    for (const option_field &f : kOptionFields)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace vorl::config
