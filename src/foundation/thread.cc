/*
 * Runs a Thread object on a detached POSIX thread that deletes the object afterwards.
 */
#include "foundation/thread.h"

#include <pthread.h>

bool Thread::start(size_t stackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackBytes > 0) pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t id;
    // Once this succeeds, the new thread may delete the object, so the lines below use only
    // locals.
    const bool started = pthread_create(&id, &attributes, &Thread::main, this) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void* Thread::main(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->run();
    delete thread;
    return nullptr;
}
