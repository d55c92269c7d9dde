// channel_name.h - a channel name as the SMTP engine is handed it (32
// characters, padded with blanks or NULs) made a NUL-terminated text.
#ifndef VORL_SRC_SMTP_CHANNEL_NAME_H
#define VORL_SRC_SMTP_CHANNEL_NAME_H

#include <string.h>

namespace vorl::smtp {

constexpr int kChannelSize = 32;

// The name up to its first blank or NUL.
inline void channel_name(const char *channel, char (&name)[kChannelSize + 1]) {
    size_t n = 0;
    if (channel != nullptr)
        while (n < kChannelSize && channel[n] != '\0' && channel[n] != ' ') ++n;
    if (n > 0) memcpy(name, channel, n);
    name[n] = '\0';
}

}  // namespace vorl::smtp

#endif
