// mm_size_array.cc - the record sizes of this build for the image writer.
//
// Each sz_ member receives the size of its record as compiled here; the
// address cache entry is one cell of the address node pool.  sz_deltas is
// the caller's.
//
// Interface (vorl/config/image.h): mm_set_size_array.  Diagnostics: none.
#include "vorl/config/image.h"

#include "vorl/address/parse.h"
#include "vorl/config/channel.h"
#include "vorl/config/circuit.h"
#include "vorl/config/conversion.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/dates.h"
#include "vorl/mime/line_convert.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/wild.h"

namespace {

template <class T>
constexpr int32_t size_of() {
    return static_cast<int32_t>(sizeof(T));
}

}  // namespace

mm_size_array *mm_set_size_array(mm_size_array *sizes) {
    if (sizes == nullptr) return sizes;
    sizes->sz_match_wild_element = size_of<match_wild_element>();
    sizes->sz_ap_address_list = size_of<ap_address_list>();
    sizes->sz_ap_address = size_of<ap_address>();
    sizes->sz_ap_mailbox = size_of<ap_mailbox>();
    sizes->sz_ap_mailbox_list = size_of<ap_mailbox_list>();
    sizes->sz_ap_group = size_of<ap_group>();
    sizes->sz_ap_route_addr = size_of<ap_route_addr>();
    sizes->sz_ap_route_list = size_of<ap_route_list>();
    sizes->sz_ap_addr_spec = size_of<ap_addr_spec>();
    sizes->sz_ap_local = size_of<ap_local>();
    sizes->sz_ap_domain = size_of<ap_domain>();
    sizes->sz_ap_cache_entry = static_cast<int32_t>(sizeof(void *) * AP_CACHE_CELL_WORDS);
    sizes->sz_mo_monitor_path = size_of<mo_monitor_path>();
    sizes->sz_da_line_context = size_of<da_line_context>();
    sizes->sz_mm_address = size_of<mm_address>();
    sizes->sz_mm_channel = size_of<mm_channel>();
    sizes->sz_mm_conversion_type = size_of<mm_conversion_type>();
    sizes->sz_mm_master_record = size_of<mm_master_record>();
    sizes->sz_mm_context = size_of<mm_context>();
    sizes->sz_qu_context = size_of<qu_context>();
    sizes->sz_qu_message_queue_entry = size_of<qu_message_queue_entry>();
    sizes->sz_he_recurrence = size_of<he_recurrence>();
    sizes->sz_log_misc = size_of<log_misc>();
    return sizes;
}
