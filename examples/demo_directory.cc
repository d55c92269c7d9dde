// demo_directory.cc - site-a's directory channel converting names at its
// database directory people.site-a.example: a name with a subaddress
// found through its "*" form and the subaddress put back after the
// separator, and a name two people share, listed as choices.  Runs on the
// configuration the start-up section left loaded.
//
// The channel's databases live in the build's directory folder
// (VORL_DIRECTORIES is not set), filled here from site-a's
// directory_entries; the tailor file gains the database's logical name
// for the writing.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/readers.h"
#include "vorl/directory/directory.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

constexpr const char *kDomain = "people.site-a.example";

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

// Writes the people.site-a.example part of directory_entries into its
// database; the number of entries written.
int fill_people(const std::string &table) {
    const std::string folder = VORL_DIRECTORIES_DIR_DEFAULT;
    mkdir((std::string(VORL_ROOT_PREFIX) + "/vorl").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    {
        std::ofstream tailor(VORL_TAILOR_FILE, std::ios::app);
        tailor << "VORL_DIRECTORY_DATABASE=" << folder << kDomain << "\n";
    }
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    std::ifstream in(table + "directory_entries");
    std::string line;
    bool mine = false;
    int stored = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') continue;
        if (line[0] == '[') {
            mine = line == std::string("[") + kDomain + "]";
            continue;
        }
        const size_t blank = line.rfind(' ');
        if (!mine || blank == std::string::npos) continue;
        vstring key, value;
        initstring(&key, line.data(), static_cast<int32_t>(blank));
        initstring(&value, line.data() + blank + 1, static_cast<int32_t>(line.size() - blank - 1));
        if (os_make_database_entry(directory_database, &key, &value, TRUE, 0, FALSE, 0) == 1) ++stored;
    }
    os_close_database(directory_database);
    return stored;
}

void convert(dir_context *context, const char *address) {
    vstring start, result, sub, reason, host;
    initstrings(&start, address);
    bigvstringl *lines = nullptr;
    const int32_t r = dir_convert_address(context, &start, &start, &result, &sub, &lines, &reason, &host, 0, FALSE);
    std::printf("  %s:\n", address);
    if (r == 1) {
        vstring filled = result;
        dir_handle_subaddress(&filled, &sub);
        std::printf("    %-32s %s (subaddress \"%s\")\n", "converted:", text_of(result).c_str(),
                    text_of(sub).c_str());
        std::printf("    %-32s %s\n", "with the subaddress put back:", text_of(filled).c_str());
    } else {
        std::printf("    %-32s %d, %s", "not converted:", r, text_of(reason).c_str());
        if (reason.length == 0 || reason.body[reason.length - 1] != '\n') std::printf("\n");
        for (const bigvstringl *l = lines; l != nullptr; l = l->link)
            std::printf("      %.*s", static_cast<int>(l->val.length), l->val.body);
    }
    dispose_bigvstringl_list(&lines);
}

}  // namespace

void demo_directory() {
    std::printf("Directory channel\n");
    dir_context context{};
    context.dir_chan = mm_lookup_channel("directory");
    if (context.dir_chan == nullptr) {
        std::printf("  the configuration has no directory channel\n");
        return;
    }
    context.dir_chan_index = channel_ptr_to_index(context.dir_chan);
    vstring table, error;
    os_get_tailors("VORL_TABLE", &table);
    std::printf("  %-34s %d\n", "directory entries written:", fill_people(text_of(table)));
    if (dir_get_options(&context, &error, 0, FALSE) != 1) {
        std::printf("  the channel's options: %s\n", text_of(error).c_str());
        return;
    }
    convert(&context, "mary-work@people.site-a.example");
    convert(&context, "j.smith@people.site-a.example");
    dir_end(&context);
}
