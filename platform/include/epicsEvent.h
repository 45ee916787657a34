// Binary events: a signal is remembered until one waiter takes it.
#pragma once
#include <memory>

typedef enum {
    epicsEventEmpty,
    epicsEventFull
} epicsEventInitialState;

class epicsEvent {
public:
    explicit epicsEvent(epicsEventInitialState initial = epicsEventEmpty);
    ~epicsEvent();
    epicsEvent(const epicsEvent &) = delete;
    epicsEvent &operator=(const epicsEvent &) = delete;

    // Makes the event full; any thread, never blocks.
    void trigger();
    void signal() { trigger(); }
    // Blocks until the event is full, then empties it.
    void wait();
    // As wait(), for at most timeOut seconds; false if it stayed empty.
    bool wait(double timeOut);
    // Empties a full event; false if it was empty.
    bool tryWait();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
