/*
 * option_file.h - the option file: reading it into the master record,
 * writing a record back as an option file, and the LDAP attribute hash.
 *
 * The option file (logical name VORL_OPTION_FILE) holds NAME=value lines:
 * the installation-wide settings of the configuration layer and the
 * capacities of its tables.  mm_read_options_file sets every option field
 * of mm_master_table to its default, reads "VORL_TABLE:maximum.dat" first
 * when mm_environment.maximum_options is set (its values win), then the
 * option file, and stores each option found after checking it; it also
 * creates the LDAP attribute table.  True when every file and value was
 * acceptable; on false mm_global_reply holds the last error (a bin element
 * that is not a number sets no text) and the options read until then stay.
 *
 * mm_write_options_file writes a record's options as NAME=value lines,
 * with the table sizes computed from the use counts (growth: 1.4 x use plus
 * headroom; without: the use itself); a null record writes nothing.
 * mm_output_options_file writes a whole option file under a name: the
 * file is written as NAME.NEW and renamed over the old one, keeping the
 * old file's mode (0600 for a new file); when it cannot be created or
 * written, "Error opening option file for output" goes to the debug
 * output and the library's fatal error exit is taken.
 *
 * mm_add_ldap_hash enters the comma-separated attribute names of
 * attr_names with role attr_index (0 LDAP_LIST_URL, 1 LDAP_LIST_DN,
 * 2 LDAP_LIST_RFC822, 3 LDAP_ADD_HEADER, 4 LDAP_REMOVE_HEADER,
 * 5 LDAP_DELIVERY_OPTION) into ldap_hash and ldap_reference; false after
 * the first failure, with 201 and its text in mm_global_reply.
 */
#ifndef VORL_CONFIG_OPTION_FILE_H
#define VORL_CONFIG_OPTION_FILE_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/config/master.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API boolean mm_read_options_file(void);

VORL_API void mm_write_options_file(FILE *option_file, const mm_master_record *master_table,
                                    int32_t host_hash_use, int32_t alias_hash_use,
                                    int32_t domain_hash_use, int32_t map_names_use, boolean growth);
VORL_API void mm_output_options_file(const vstring *opt_file_name, const mm_master_record *master_table,
                                     int32_t host_hash_use, int32_t alias_hash_use,
                                     int32_t domain_hash_use, int32_t map_names_use);

VORL_API boolean mm_add_ldap_hash(const vstring *attr_names, int32_t attr_index);

VORL_END_DECLS

#endif
