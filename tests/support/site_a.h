// site_a.h - laying out the site-a installation.
//
// site-a (tests/fixtures/site-a/) is the one realistic installation that
// the configuration tests, and later subsystems, run against.  Its files
// are plain text with placeholders: @ROOT@ (the installation's root) and
// @LDAP_PORT@ (the directory server's port).  write_site_a copies them
// into ROOT/table/ with the placeholders filled, copies the committed
// character-set tables beside them, and writes ROOT/etc/vorl_tailor, whose
// logical names point into ROOT (VORL_CONFIG_DATA names a compiled image
// that does not exist, so the text files are read).
//
// With scale 10 or 100 the option file is grown to ten or a hundred times
// its lines: comment lines, site options that the reader does not know,
// and later repeats of the file's own options (a look-up finds the first
// occurrence), so every value stays the fixture's.  The main configuration
// (vorl.cnf, with its include file site_rules.cnf) grows to 300 x scale
// rewrite rules and 80 x scale channels: generated host rules (every
// seventh a second spelling of the one before) go after the fixture's
// rules, generated SMTP channels after its channel blocks.  The alias file
// grows to 400 x scale - 1 members in all (39,999 at 100, the most the
// member table holds): generated lists of eight members each, written over
// continuation lines, go after the fixture's aliases, the last list taking
// what is left.
//
// free_port: a loopback TCP port that was free when asked, for the peers
// of tests and benchmarks.
//
// No test framework here: benchmark programs use it as well.
#ifndef VORL_TESTS_SITE_A_H
#define VORL_TESTS_SITE_A_H

#include <string>
#include <utility>
#include <vector>

#include "vorl/unixdb/database.h"

namespace vorl::test {

using TailorEntries = std::vector<std::pair<std::string, std::string>>;

struct SiteA {
    std::string tailor_file; // empty when something could not be written
    TailorEntries tailor;    // what the tailor file holds, in its order
};

struct SiteAOptions {
    int scale = 1;       // 1, 10 or 100
    int ldap_port = 389; // fills @LDAP_PORT@
};

// Where the committed fixture files and character-set tables are.
std::string site_a_source_dir();
std::string charset_tables_source_dir();

// Lays site-a out under root (created when missing).
SiteA write_site_a(const std::string &root, const SiteAOptions &options = {});

// Copies every file of the committed character-set tables into table_dir
// and returns the tailor options a load of them needs
// (VORL_NAME_CONTENT_FILE, VORL_CHARSET_OPTION_FILE); empty when the
// tables cannot be read.
TailorEntries copy_charset_tables(const std::string &table_dir);

// The option file text of site-a grown to scale times its lines.
std::string grow_option_file(const std::string &text, int scale);

// The main configuration text of site-a grown to scale (see above).
std::string grow_main_configuration(const std::string &text, int scale);

// The conversion entries of site-a at a scale (conversions and its include
// file): the committed 9 at scale 1, else 20 x scale up to the table's 2,000.
constexpr int kSiteAConversions = 9;
int site_a_conversions(int scale);
// The conversion file text grown to site_a_conversions(scale) entries with
// its include file: two-line relabelling entries appended after the
// include line, each after an empty line.
std::string grow_conversion_file(const std::string &text, int scale);

// The members of the committed alias files (aliases and its include file
// aliases_more); the site-a start-up test reads them back.
constexpr int kSiteAAliasMembers = 52;
// The members of site-a's alias files at that scale.
int site_a_alias_members(int scale);
// The alias file text of site-a grown to scale (see above).
std::string grow_alias_file(const std::string &text, int scale);

// Writes the "name value" lines of a site-a fixture file (a line "!"
// opens a comment) into the database that the tailor file names (with
// empty_values a key alone stores the empty value, else such a line is
// skipped); false when one cannot be stored.  @ROOT@ and @LDAP_PORT@ are
// filled in as in the fixture's files (root empty: left as written).
bool fill_site_a_database(const std::string &fixture, os_databases database, bool empty_values,
                          const std::string &root = "", int ldap_port = 389);

// site-a's SEND_ACCESS entry that refuses mail from tcp_local (the
// internet) back out through tcp_local, as its mapping file writes it.
extern const char kSiteARelayRefusal[];
// Drops that entry from the copy of site-a's mapping file in table_dir,
// for a test whose point is what becomes of recipients at outside hosts
// rather than who may send to them; false when the copy lacks the entry
// or cannot be rewritten.
bool drop_site_a_relay_refusal(const std::string &table_dir);

// Writes the entries as NAME=value lines; false when it cannot.
bool write_tailor_file(const std::string &path, const TailorEntries &entries);

// A loopback TCP port that was free when asked (-1 when none is had).
int free_port();

}  // namespace vorl::test

#endif
