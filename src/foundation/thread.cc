#include "foundation/thread.h"

#include <pthread.h>

bool Thread::start() {
    pthread_t id;
    if (pthread_create(&id, nullptr, &Thread::main, this) != 0) return false;
    pthread_detach(id);
    return true;
}

void* Thread::main(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->run();
    delete thread;
    return nullptr;
}
