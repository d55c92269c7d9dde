// channel_of.cc - which channel a program or a message file belongs to.
//
// Interface (vorl/os/system.h): os_my_channel reads the running program's
// channel from the environment variable VORL_CHANNEL; os_filename_to_channel
// takes the channel and subdirectory from a message file's place in the
// queue (QUEUE channel [/ddd] [/spool] / file).
//
// The channel name names a directory of the queue, so a VORL_CHANNEL value
// that holds "/" or is "." or ".." (which would reach outside the channel
// directories) is refused like an unset one.  A file's "spool" directory is
// not a subdirectory number: it is passed over, so a large file's channel
// and subdirectory come out as for any other file of the channel.  A file
// directly in the queue directory has no channel.
//
// Diagnostics: with os_environment.debug set, os_filename_to_channel writes
// "os_filename_to_channel : ..." lines with the file name, the name and
// type, the channel text and the subdirectory.

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/system.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t chancode_length = sizeof(ch_chancode);

void set_channel(char *channel, std::string_view name) {
    memset(channel, ' ', chancode_length);
    memcpy(channel, name.data(), std::min(name.size(), chancode_length));
}

// The decimal digits at the start of text (0 when there are none).
int32_t leading_number(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 99999999) break;
        value = value * 10 + (c - '0');
    }
    return static_cast<int32_t>(value);
}

void trace(const char *format, std::string_view text) {
    if (os_environment.debug) os_write_message(format, std::string(text).c_str());
}

// The channel part of a directory below the queue: "channel" or
// "channel/ddd", each optionally followed by "/spool".
void split_channel(std::string_view text, char *channel, int32_t *subdir) {
    constexpr std::string_view spool = "/spool";
    if (text.size() > spool.size() && text.ends_with(spool)) text.remove_suffix(spool.size());
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        set_channel(channel, text);
        return;
    }
    set_channel(channel, text.substr(0, slash));
    *subdir = leading_number(text.substr(slash + 1));
    if (os_environment.debug) os_write_message("os_filename_to_channel : subdir = %d", static_cast<int>(*subdir));
}

}  // namespace

extern "C" {

boolean os_my_channel(ch_chancode name) {
    if (name == nullptr) return FALSE;
    memset(name, ' ', chancode_length);
    const char *value = getenv("VORL_CHANNEL");
    if (value == nullptr) return FALSE;
    std::string_view text(value, strnlen(value, chancode_length));
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) return FALSE;
    for (size_t i = 0; i < text.size(); ++i)
        name[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(text[i])]);
    return TRUE;
}

void os_filename_to_channel(const vstring *filename, vstring *nameext, ch_chancode channel, int32_t *subdir) {
    int32_t ignored;
    if (subdir == nullptr) subdir = &ignored;
    *subdir = -1;
    if (channel) memset(channel, ' ', chancode_length);
    std::string_view path;
    if (filename) path = std::string_view(filename->body, static_cast<size_t>(vorl::text_length(*filename)));
    size_t slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (nameext) {
        vorl::cs_set_bytes(nameext, file.data(), static_cast<int32_t>(file.size()));
        nameext->body[nameext->length] = '\0';
    }
    trace("os_filename_to_channel : filename = %s", path);
    if (os_environment.debug && nameext)
        os_write_message("os_filename_to_channel : nameext->body = %s, nameext->length = %d",
                         std::string(file).c_str(), static_cast<int>(nameext->length));
    if (slash == std::string_view::npos || channel == nullptr) return;
    // The directory with its slash, so that a file in the queue directory
    // itself is seen to lie there.
    std::string_view directory = path.substr(0, slash + 1);
    std::string_view prefix = os_get_vorl_queue_dir_prefix_path();
    size_t at = prefix.empty() ? std::string_view::npos : directory.starts_with(prefix) ? 0 : directory.find(prefix);
    std::string_view text = directory;
    if (at != std::string_view::npos) {
        text = directory.substr(at + prefix.size());
        while (text.starts_with('/')) text.remove_prefix(1);
    }
    if (text.ends_with('/')) text.remove_suffix(1);
    trace("os_filename_to_channel : chan_name = %s", text);
    split_channel(text, channel, subdir);
}

}  // extern "C"
