/*
 * stream_buffer.h - the working buffer of the byte streams: a 32-bit
 * count of the bytes held and room for 65,535 of them.
 *
 * One record serves both the byte-stream file channels of the interface
 * and the BER streams: each keeps its own use of it (how full its writers
 * let it grow, how much a refill brings).
 */
#ifndef VORL_UTIL_STREAM_BUFFER_H
#define VORL_UTIL_STREAM_BUFFER_H

#include "vorl/base.h"

#define STREAM_BUFFER_SIZE 65535

typedef struct stream_buffer {
    int32_t length; /* bytes held */
    uint8_t body[STREAM_BUFFER_SIZE];
} stream_buffer;

#endif
