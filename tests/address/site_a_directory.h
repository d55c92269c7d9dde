// site_a_directory.h - site-a's directory channel laid out for a test:
// its option file, the LDAP filter file and one keyed database per
// directory domain of directory_entries.
//
// lay_site_a_directory (inst, ldap_port, ph_port, option_text,
// with_option_file) runs after inst.lay_site_a and before the
// configuration starts.  The option file is option_text, or site-a's
// directory_option, with @ROOT@, @LDAP_PORT@, @DOWN_PORT@ (a port nobody
// listens on) and @PH_PORT@ filled; with_option_file false writes none.
// The tailor file names the option file (VORL_CHANNEL_OPTION, as the
// directory channel program reads it) and the folder of the databases
// (VORL_DIRECTORIES); the tailor options read so far are forgotten.
// Failure with the reason.
#ifndef VORL_TESTS_ADDRESS_SITE_A_DIRECTORY_H
#define VORL_TESTS_ADDRESS_SITE_A_DIRECTORY_H

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/strings.h"

namespace vorl::test {

inline void forget_tailor_options() {
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

inline std::string site_a_fixture(const std::string &name) { return read_file(site_a_source_dir() + "/" + name); }

inline ::testing::AssertionResult lay_site_a_directory(Installation &inst, int ldap_port, int ph_port,
                                                       const std::string *option_text = nullptr,
                                                       bool with_option_file = true) {
    std::string text = option_text != nullptr ? *option_text : site_a_fixture("directory_option");
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@ROOT@", inst.root()},
                                      {"@LDAP_PORT@", std::to_string(ldap_port)},
                                      {"@DOWN_PORT@", std::to_string(free_port())},
                                      {"@PH_PORT@", std::to_string(ph_port)}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    if (with_option_file) inst.write_table("directory_option", text);
    inst.write_table("ldapfilter.conf", site_a_fixture("ldap/ldapfilter.conf"));
    inst.set_tailor("VORL_CHANNEL_OPTION", inst.table() + "/directory_option");
    inst.set_tailor("VORL_DIRECTORIES", inst.table() + "/directories/");
    // One database per domain: a line "[domain]" starts it, each further
    // line is a name, a blank and the address (the last blank splits).
    std::filesystem::create_directories(inst.table() + "/directories");
    std::istringstream in(site_a_fixture("directory_entries"));
    if (in.str().empty()) return ::testing::AssertionFailure() << "site-a has no directory_entries";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') continue;
        if (line[0] == '[') {
            os_close_database(directory_database);
            const std::string domain = line.substr(1, line.size() - 2);
            inst.set_tailor("VORL_DIRECTORY_DATABASE", inst.table() + "/directories/" + domain);
            forget_tailor_options();
            continue;
        }
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos) return ::testing::AssertionFailure() << "no blank in: " << line;
        const vstring key = vs(line.substr(0, blank)), value = vs(line.substr(blank + 1));
        if (os_make_database_entry(directory_database, &key, &value, TRUE, 0, FALSE, 0) != 1)
            return ::testing::AssertionFailure() << "cannot store: " << line;
    }
    os_close_database(directory_database);
    forget_tailor_options();
    return ::testing::AssertionSuccess();
}

}  // namespace vorl::test

#endif
