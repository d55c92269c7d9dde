// sasl_fuzz_callbacks.h - the callbacks the SASL fuzz targets give their
// connections: options from a map the target fills, and a log routine that
// checks every line stays within the formatter's 511 characters.
#ifndef VORL_FUZZ_SASL_FUZZ_CALLBACKS_H
#define VORL_FUZZ_SASL_FUZZ_CALLBACKS_H

#include <cstring>
#include <map>
#include <string>

#include "fuzz_pieces.h"
#include "vorl/sasl/sasl.h"

namespace vorl::fuzz::sasl {

inline std::map<std::string, std::string> options;

inline int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    auto it = option != nullptr ? options.find(option) : options.end();
    if (it == options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    if (len != nullptr) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

inline int log_cb(void *, int, const char *message) {
    check(message != nullptr && std::strlen(message) <= 511);
    return SASL_OK;
}

inline const sasl_callback_t callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(getopt_cb)), nullptr},
    {SASL_CB_LOG, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(log_cb)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// A SASL result code (-25 has none).
inline bool is_code(int r) { return r >= -28 && r <= 2 && r != -25; }

}  // namespace vorl::fuzz::sasl

#endif
