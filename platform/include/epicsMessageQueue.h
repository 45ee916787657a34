// Bounded queues of byte messages between threads.
#pragma once

typedef struct epicsMessageQueueOSD *epicsMessageQueueId;

// A queue of `capacity` messages of at most `maximumMessageSize` bytes each;
// null when it cannot be created (zero capacity or size, no memory).
epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize);
void epicsMessageQueueDestroy(epicsMessageQueueId id);

// Never blocks. 0 when the message was queued; -1 (non-zero) when the queue is
// full or the message is larger than the maximum size.
int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize);
// Blocks until a message is queued and room is free. 0 on success, -1 on error.
int epicsMessageQueueSend(epicsMessageQueueId id, void *message, unsigned int messageSize);
// Waits at most `timeout` seconds for a message and copies it to `message`.
// Returns the message's byte count, or -1 on time-out or when the message does
// not fit in `size` bytes (the message is then discarded).
int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message, unsigned int size,
                                        double timeout);
int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size);
int epicsMessageQueuePending(epicsMessageQueueId id);
