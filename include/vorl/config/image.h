/*
 * image.h - the record sizes of this build, as the configuration image
 * writer learns them.
 *
 * mm_set_size_array stores in each sz_ member the size in bytes of the
 * named record of this build and returns its argument; it leaves sz_deltas
 * as the caller set them.  A record whose subsystem is not part of this
 * build yet is reported as 0.
 */
#ifndef VORL_CONFIG_IMAGE_H
#define VORL_CONFIG_IMAGE_H

#include "vorl/base.h"
#include "vorl/util/types.h"

typedef struct mm_size_array {
    int32_t sz_match_wild_element;
    int32_t sz_ap_address_list;
    int32_t sz_ap_address;
    int32_t sz_ap_mailbox;
    int32_t sz_ap_mailbox_list;
    int32_t sz_ap_group;
    int32_t sz_ap_route_addr;
    int32_t sz_ap_route_list;
    int32_t sz_ap_addr_spec;
    int32_t sz_ap_local;
    int32_t sz_ap_domain;
    int32_t sz_ap_cache_entry;
    int32_t sz_mo_monitor_path;
    int32_t sz_da_line_context;
    int32_t sz_mm_address;
    int32_t sz_mm_channel;
    int32_t sz_mm_conversion_type;
    int32_t sz_mm_master_record;
    int32_t sz_mm_context;
    int32_t sz_qu_context;
    int32_t sz_qu_message_queue_entry;
    int32_t sz_he_recurrence;
    int32_t sz_log_misc;
    int32_t sz_deltas[10];
} mm_size_array;

VORL_BEGIN_DECLS

VORL_API mm_size_array *mm_set_size_array(mm_size_array *sizes);

VORL_END_DECLS

#endif
