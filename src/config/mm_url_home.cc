// mm_url_home.cc - the home directory behind the "$~" sequence of URL
// templates.
//
// Interface (url_home.h): url_home_directory, over os_user_exists.
// Diagnostics: none.
#include "config/url_home.h"

#include "vorl/os/system.h"

namespace vorl::config {

bool url_home_directory(const vstring *local, int32_t user_case, char subaddress_char, vstring *home) {
    os_mailer_configuration config{};
    config.user_case = user_case;
    config.subaddress_char[0] = subaddress_char;
    home->length = 0;
    if (os_user_exists(local, &config, home, nullptr, nullptr, nullptr) != 2) return false;
    return home->length > 0;
}

}  // namespace vorl::config
