// return_list.cc - disposing of the outcome lists of a dequeue handle.

#include <cstdlib>

#include "api/dequeue_internal.h"
#include "vorl/enqueue/returns.h"
#include "vorl/util/strings.h"

namespace vorl {

void return_list_dispose(VORL_return_data **list) {
    if (list == nullptr || *list == nullptr) return;
    VORL_return_data *data = *list;
    dispose_vstringl_list(&data->orig_adr);
    dispose_vstringl_list(&data->adr);
    dispose_vstringl_list(&data->why);
    for (mm_action_list *node = data->actions; node != nullptr;) {
        mm_action_list *next = node->link;
        free(node);
        node = next;
    }
    free(data);
    *list = nullptr;
}

void reset_outcomes(api_qu_context *handle) {
    handle->perm = handle->temp = handle->lost = 0;
    return_list_dispose(&handle->return_list);
    return_list_dispose(&handle->defer_list);
}

}  // namespace vorl
