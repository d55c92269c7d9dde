// mm_startup.h - what the start-up and shut-down modules of the
// configuration layer share.
//
// mm_init.cc runs the common steps and chooses a path; mm_text_path.cc
// reads the configuration text; mm_image_path.cc tries the compiled image;
// mm_closing.cc hands the settings on; mm_shutdown.cc holds mm_end and the
// release of a configuration; mm_pool_hash.cc and mm_keyword_check.cc the
// two computations start-up makes over the tables.
#ifndef VORL_SRC_CONFIG_MM_STARTUP_H
#define VORL_SRC_CONFIG_MM_STARTUP_H

#include <cstddef>
#include <cstdint>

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

// Prepares the 2048 URL contexts as one free chain on the mm_url_none list.
void chain_url_contexts();
// Ends that chain after context max_urls (0: no context is free).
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

// The closing steps of a successful start-up.
void close_startup(mm_master_record *m);

// Frees everything a text-read or failed start-up allocated, the record
// included; mm_master_table becomes null.
void release_configuration();

}  // namespace vorl::config

#endif
