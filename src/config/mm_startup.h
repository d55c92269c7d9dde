// mm_startup.h - what the start-up and shut-down modules of the
// configuration layer share.
//
// mm_init.cc runs the common steps and chooses a path; mm_text_path.cc
// reads the configuration text; mm_image_path.cc tries the compiled image,
// which mm_image_load.cc checks and relocates;
// mm_closing.cc hands the settings on; mm_shutdown.cc holds mm_end and the
// release of a configuration; mm_pool_hash.cc and mm_keyword_check.cc the
// two computations start-up makes over the tables.
#ifndef VORL_SRC_CONFIG_MM_STARTUP_H
#define VORL_SRC_CONFIG_MM_STARTUP_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorl/config/master.h"

namespace vorl::config {

// Bytes of one conversion entry and of one circuit-check path: both
// records have a fixed layout of 288 bytes, the size they occupy in the
// compiled image.
constexpr size_t kConversionEntryBytes = 288;
constexpr size_t kMonitorPathBytes = 288;

// The hash of the first use bytes of pool: h starts as use; every whole
// little-endian 32-bit word is xored in and h rotated left by 9, every byte
// left over xored in and h rotated left by 13.
int32_t pool_hash(const unsigned char *pool, int32_t use);

// A keyword table seen as its names: count names of 32 characters, the
// first at first, each stride bytes after the one before.
struct keyword_names {
    const char *first;
    size_t stride;
    int32_t count;
};

// Writes "<label> keyword pair out of order: NAME NAME\n" to the debug
// output for every adjacent pair whose first 31 bytes do not compare
// strictly ascending; returns the number of such pairs.
int32_t check_keyword_order(const keyword_names &names, const char *label);

// The channel keyword table as names (its owner is the channel line parser).
keyword_names channel_keyword_names();

// The local channel's official host name (empty for a null channel).
void channel_official_hostname(const struct mm_channel *channel, vstring *host);

// Empties the URL context free lists; no context is free until the chain
// is cut to its length.
void chain_url_contexts();
// Makes contexts 1 to max_urls (at most 2048; 0: none) one free chain on
// the mm_url_none list, each cleared.  Only the contexts that can become
// free are touched (the 2048 contexts take about 3 MB, which a start-up
// would otherwise write page by page); those an earlier start-up of the
// process chained are cleared again, so no leftover stays.
void cut_url_contexts(int32_t max_urls);

// Starts the character-set module, then the log module: 9, or 201 with
// mm_global_reply filled.
rp_replyval start_charset_and_log(mm_master_record *m);

// The first step of the text path: the default capacity of every table,
// all uses 0 (the option file may change the capacities).
void set_default_table_sizes(mm_master_record *m);

// The text path and the image path of start-up: 9 or the failure value.
// try_image_path sets *mapped false (and returns 9) when no image maps.
rp_replyval read_text_configuration(mm_master_record *m);
rp_replyval try_image_path(mm_master_record *m, bool *mapped);

// Start-up steps both paths take: the personal tables (null in a channel
// program, else empty at the record's sizes) and the per-channel header
// option arrays (empty when headertrimused or headerreadused, else null);
// false when memory ran out.
bool allocate_personal_tables(mm_master_record *m);
bool make_header_option_arrays(mm_master_record *m);

// The compiled image of length bytes mapped at image (a page boundary, so
// its record and blocks are read in place): check_image gives 9, or 201
// with the reason in *why (version, layout word, record, tables, filter
// code and store).  load_image copies a checked image's record into m and
// relocates it: the 24 tables and the store point into the image, the
// filter's blocks with successors are heap copies, the last block is the
// image's; the fields the image does not supply are null.  9, or 201 with
// *why when memory ran out (m then points at nothing of the filter).
rp_replyval check_image(const char *image, uint64_t length, std::string *why);
rp_replyval load_image(const char *image, mm_master_record *m, std::string *why);
// Drops every pointer of m into an image (the tables, the filter's store
// and mapped block) and frees the filter's heap copies, so that the image
// can be unmapped and m released like a text-read record.
void forget_image(mm_master_record *m);

// The closing steps of a successful start-up.
void close_startup(mm_master_record *m);

// Frees everything a text-read or failed start-up allocated, the record
// included; mm_master_table becomes null.
void release_configuration();

}  // namespace vorl::config

#endif
