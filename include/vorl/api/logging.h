/*
 * logging.h - the interface's debugging and log calls.
 *
 * VORL_debug sets the enqueue engine's debug level and the dequeue
 * module's debug flag (VORLdebug passes the dequeue value as 0 or 1).
 * VORL_log writes one line on the debug output stream, after a time stamp
 * when stamp is nonzero, and flushes the stream when stamp is negative;
 * lines of several threads never mix.  VORL_close_log_file closes the
 * message and connection logs (VORL__EOF when closing failed);
 * VORL_close_queue_cache closes the process's queue cache.  The call-back
 * calls are kept for programs written against them and do nothing.  Every
 * call returns VORL__OK unless said otherwise; VORL_log returns
 * VORL__INVSTRDES, writing nothing, for a descriptor without a pointer.
 */
#ifndef VORL_API_LOGGING_H
#define VORL_API_LOGGING_H

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

typedef void (*vorl_call_back_routine)(void *call_back_param);

VORL_BEGIN_DECLS

VORL_API int32_t VORL_debug(int32_t enqueue_debug, int32_t dequeue_debug);
VORL_API int32_t VORLdebug(int enqueue_debug, int dequeue_debug);
VORL_API int32_t VORL_log(const api_descriptor *text, int32_t stamp);
VORL_API int32_t VORLlog(const char *text, int length, int stamp);
VORL_API int32_t VORL_close_log_file(void);
VORL_API int32_t VORLcloseLogFile(void);
VORL_API int32_t VORL_close_queue_cache(void);
VORL_API int32_t VORLcloseQueueCache(void);
VORL_API int32_t VORL_set_call_back(vorl_call_back_routine call_back, const api_descriptor *facility, void *lock_ptr,
                                    void *call_back_param);
VORL_API int32_t VORLsetCallBack(vorl_call_back_routine call_back, const char *facility, void *lock_ptr,
                                 void *call_back_param);
VORL_API int32_t VORL_cancel_call_back(void *lock_ptr);
VORL_API int32_t VORLcancelCallBack(void *lock_ptr);

VORL_END_DECLS

#endif
