// The server's threads: detached objects that delete themselves.
#pragma once

#include <cstddef>

// A Thread is created with new, started once with start(), and deleted by its
// own thread after run() returns; nobody else deletes it or waits for it.
// Subclasses put their work into run().
class Thread {
  public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread() = default;

    // Creates a POSIX thread with default attributes, detaches it at once, and
    // in it calls run() and then deletes this object. Returns false when the
    // thread cannot be created: nothing else happens and the caller still owns
    // (and must dispose of) the object. After true the object belongs to its
    // thread and may be gone at any moment. A stackBytes above 0 gives the
    // thread a stack of that size instead of the system's default.
    bool start(size_t stackBytes = 0);

    // The thread's work; the base class does nothing.
    virtual void run() {}

  private:
    static void* main(void* self);
};
